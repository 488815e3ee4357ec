#!/usr/bin/env bash
# Prints how many processors this shell may really use: nproc (which honours
# the affinity mask), lowered to a container's CPU quota (cgroup v2 cpu.max or
# v1 cpu.cfs_quota_us), rounded up. A container limited to two cores often
# still shows every core of its host to nproc, and twice that many builds or
# tests at once starve each other.
set -euo pipefail

count=$(nproc)

# The quota of the closest cgroup folder that sets one, from ours upwards.
quota_cpus() {
    local root=$1 relative=$2 file=$3 folder
    folder="$root$relative"
    while :; do
        if [ -r "$folder/$file" ]; then
            case $file in
            cpu.max)
                read -r quota period < "$folder/$file" || true
                ;;
            cpu.cfs_quota_us)
                quota=$(cat "$folder/cpu.cfs_quota_us")
                period=$(cat "$folder/cpu.cfs_period_us" 2>/dev/null || echo 100000)
                ;;
            esac
            if [ -n "${quota:-}" ] && [ "$quota" != max ] && [ "$quota" -gt 0 ] 2>/dev/null && [ "${period:-0}" -gt 0 ]; then
                echo $(( (quota + period - 1) / period ))
                return
            fi
        fi
        [ "$folder" = "$root" ] && break
        folder=$(dirname "$folder")
        case $folder in "$root"*) ;; *) break ;; esac
    done
}

limit=
if [ -r /proc/self/cgroup ]; then
    v2=$(sed -n 's/^0::\(.*\)$/\1/p' /proc/self/cgroup | head -n 1)
    v1=$(sed -n 's/^[0-9]*:[^:]*\bcpu\b[^:]*:\(.*\)$/\1/p' /proc/self/cgroup | head -n 1)
    if [ -f /sys/fs/cgroup/cgroup.controllers ]; then
        limit=$(quota_cpus /sys/fs/cgroup "${v2%/}" cpu.max)
    else
        for mount in /sys/fs/cgroup/cpu /sys/fs/cgroup/cpu,cpuacct; do
            [ -d "$mount" ] || continue
            limit=$(quota_cpus "$mount" "${v1%/}" cpu.cfs_quota_us)
            [ -n "$limit" ] && break
        done
    fi
fi

if [ -n "$limit" ] && [ "$limit" -lt "$count" ]; then count=$limit; fi
[ "$count" -ge 1 ] || count=1
echo "$count"
