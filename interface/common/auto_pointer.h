// Scoped owners: of one object, of a character block, and of a critical
// section held for a scope. The owns flag lets an owner hand its pointee on
// (Release) without deleting it.
#pragma once

#include "platform/critical_section.h"

class Auto {
public:
    Auto() = default;
    Auto(const Auto&) = delete;
    Auto& operator=(const Auto&) = delete;
    virtual ~Auto() = default;
};

template <typename T>
class AutoPointer : public Auto {
public:
    explicit AutoPointer(T* pointer = nullptr, bool owns = true) : owns_(owns), pointer_(pointer) {}
    ~AutoPointer() override {
        if (owns_ && pointer_) delete pointer_;
    }

    virtual T* Release() {
        owns_ = false;
        return pointer_;
    }
    virtual void Reset(T* pointer, bool owns) {
        pointer_ = pointer;
        owns_ = owns;
    }
    virtual bool IsValid() const { return pointer_ != nullptr; }

    T* get() const { return pointer_; }
    T* operator->() const { return pointer_; }
    T& operator*() const { return *pointer_; }

protected:
    bool owns_;
    T* pointer_;
};

class AutoBlockPointer : public AutoPointer<char> {
public:
    explicit AutoBlockPointer(char* block = nullptr, bool owns = true) : AutoPointer<char>(block, owns) {}
    ~AutoBlockPointer() override {
        if (owns_ && pointer_) {
            owns_ = false;
            delete[] pointer_;
        }
        pointer_ = nullptr;
    }
};

// Holds a critical section for its scope.
class AutoLock : public AutoPointer<platform::CriticalSection> {
public:
    explicit AutoLock(platform::CriticalSection& section) : AutoPointer(&section, true) { section.enter(); }
    ~AutoLock() override {
        if (owns_) {
            owns_ = false;
            pointer_->leave();
        }
        pointer_ = nullptr;  // never deleted: the section is borrowed
    }
};
