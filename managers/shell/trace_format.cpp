#include "managers/shell/trace_format.h"

#include <algorithm>

namespace kvmgr {
namespace {

// Digits of the widest value: 32-bit octal is never asked for, so ten
// decimal digits bound every conversion.
constexpr std::size_t kMaxDigits = 10;
// Width and precision are clamped so a malformed format cannot ask for more
// than the output can ever hold.
constexpr int kMaxFieldWidth = static_cast<int>(kWsprintfMaxChars);
constexpr int kPointerDigits = 8;

struct Spec {
    bool leftAlign = false;
    bool zeroPad = false;
    bool hexPrefix = false;
    int width = 0;
    int precision = -1;
    char size = 0;  // 'h', 'l' or 0
    char type = 0;
};

class Output {
public:
    explicit Output(std::string& out) : out_(out), room_(kWsprintfMaxChars) {}
    void put(char c) {
        if (room_ == 0) return;
        out_.push_back(c);
        --room_;
    }
    void put(std::string_view s) {
        for (char c : s) put(c);
    }
    void repeat(char c, int count) {
        for (int i = 0; i < count; ++i) put(c);
    }
    bool full() const { return room_ == 0; }

private:
    std::string& out_;
    std::size_t room_;
};

int readNumber(std::string_view f, std::size_t& i) {
    int value = 0;
    while (i < f.size() && f[i] >= '0' && f[i] <= '9') {
        value = std::min(value * 10 + (f[i] - '0'), kMaxFieldWidth);
        ++i;
    }
    return value;
}

// Parses the conversion after a '%' at f[i]; leaves i at the type letter.
Spec parseSpec(std::string_view f, std::size_t& i) {
    Spec s;
    for (; i < f.size(); ++i) {
        if (f[i] == '-') s.leftAlign = true;
        else if (f[i] == '0') s.zeroPad = true;
        else if (f[i] == '#') s.hexPrefix = true;
        else break;
    }
    s.width = readNumber(f, i);
    if (i < f.size() && f[i] == '.') {
        ++i;
        s.precision = readNumber(f, i);
    }
    if (i < f.size() && (f[i] == 'l' || f[i] == 'h')) s.size = f[i++];
    if (i < f.size()) s.type = f[i];
    return s;
}

std::size_t toDigits(uint32_t value, unsigned base, bool upper, char* buf) {
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    char rev[kMaxDigits];
    std::size_t n = 0;
    do {
        rev[n++] = digits[value % base];
        value /= base;
    } while (value != 0);
    for (std::size_t k = 0; k < n; ++k) buf[k] = rev[n - 1 - k];
    return n;
}

void putNumber(Output& out, const Spec& s, uint32_t word) {
    bool negative = false;
    uint32_t magnitude = word;
    bool upper = s.type == 'X' || s.type == 'p';
    unsigned base = (s.type == 'x' || s.type == 'X' || s.type == 'p') ? 16 : 10;
    if (s.size == 'h') magnitude &= 0xFFFFu;
    if (s.type == 'd' || s.type == 'i') {
        int32_t v = s.size == 'h' ? static_cast<int16_t>(word) : static_cast<int32_t>(word);
        negative = v < 0;
        magnitude = negative ? 0u - static_cast<uint32_t>(v) : static_cast<uint32_t>(v);
    }
    char digits[kMaxDigits];
    int len = static_cast<int>(toDigits(magnitude, base, upper, digits));

    int precision = std::max(s.precision, len);
    int width = s.width;
    int prefix = (s.hexPrefix && base == 16 ? 2 : 0) + (negative ? 1 : 0);
    if (s.type == 'p') precision = std::max(precision, kPointerDigits);
    if (s.zeroPad && !s.leftAlign && width > precision + prefix) precision = width - prefix;
    int total = precision + prefix;

    if (!s.leftAlign) out.repeat(' ', width - total);
    if (negative) out.put('-');
    if (prefix >= 2) out.put(upper ? "0X" : "0x");
    out.repeat('0', precision - len);
    out.put(std::string_view(digits, static_cast<std::size_t>(len)));
    if (s.leftAlign) out.repeat(' ', width - total);
}

void putPadded(Output& out, const Spec& s, std::string_view text) {
    int pad = s.width - static_cast<int>(text.size());
    if (!s.leftAlign) out.repeat(s.zeroPad ? '0' : ' ', pad);
    out.put(text);
    if (s.leftAlign) out.repeat(' ', pad);
}

}  // namespace

void appendWsprintf(std::string& out, std::string_view format, std::span<const uint32_t> words) {
    Output o(out);
    std::size_t next = 0;
    auto take = [&]() -> uint32_t { return next < words.size() ? words[next++] : 0u; };

    for (std::size_t i = 0; i < format.size() && !o.full(); ++i) {
        if (format[i] != '%') {
            o.put(format[i]);
            continue;
        }
        ++i;
        if (i >= format.size()) break;
        if (format[i] == '%') {
            o.put('%');
            continue;
        }
        Spec s = parseSpec(format, i);
        switch (s.type) {
        case 'd': case 'i': case 'u': case 'x': case 'X': case 'p':
            putNumber(o, s, take());
            break;
        case 'c': case 'C': {
            char c = static_cast<char>(take() & 0xFFu);
            // A zero character would end the line in a C string; print none.
            putPadded(o, s, c == '\0' ? std::string_view() : std::string_view(&c, 1));
            break;
        }
        case 's': case 'S':
            take();
            putPadded(o, s, "(null)");
            break;
        case 0:
            break;  // format ended inside a conversion
        default:
            o.put(s.type);  // unknown letter: printed as itself, no word taken
            break;
        }
    }
}

}  // namespace kvmgr
