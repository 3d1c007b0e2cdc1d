/*
 * Carries plan files from bytes on disk to checked text and JSON events, and from values back to
 * JSON text and replaced files. On the way in, read_text yields UTF-8 text with uniform line ends,
 * candidates_object_text turns the looser candidate format into an object's text, and read_json
 * drives a Reader that calls a JsonEvents handler while it is still parsing. On the way out,
 * append_string and append_float add scalars to a caller's buffer, and write_atomically puts
 * finished bytes in place. Bad text is reported through return values, and so are read_text's
 * system errors; the functions that replace or rename files throw FileError instead. Apart from a
 * random generator kept per thread for temporary names, nothing is remembered between calls.
 */
#include "kestrum/native/plan_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>

namespace kestrum::native::plan_files {

// ------------------------------------------------------------------------------------------- paths

std::string working_directory() {
    // getcwd does not report the length it needs, so the buffer starts at 256 bytes and doubles
    // while the error is ERANGE; other errors are thrown.
    std::string buffer(256, '\0');
    for (;;) {
        if (::getcwd(buffer.data(), buffer.size()) != nullptr) {
            // The buffer is longer than the path, so it is cut at the terminating zero; otherwise
            // the zero padding would become part of the returned string.
            buffer.resize(std::strlen(buffer.c_str()));
            return buffer;
        }
        if (errno != ERANGE) throw FileError(errno, ".");
        buffer.resize(buffer.size() * 2);
    }
}

std::string join_path(std::string_view folder, std::string_view name) {
    if (!name.empty() && name.front() == '/') return std::string(name);
    std::string out(folder);
    // An empty folder gets no slash, which keeps a relative name relative. A folder that already
    // ends in one, such as "/", gets no second: "/" and "a" give "/a".
    if (!out.empty() && out.back() != '/') out += '/';
    out += name;
    return out;
}

// -------------------------------------------------------------------------------------- reading text

bool valid_utf8(std::string_view bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const auto* end = p + bytes.size();
    while (p < end) {
        // ASCII runs eight bytes at a time.
        while (end - p >= 8) {
            std::uint64_t word;
            // memcpy reads the word without requiring `p` to be aligned. The mask tests the top
            // bit of the eight bytes together, so byte order does not matter.
            std::memcpy(&word, p, 8);
            if (word & 0x8080808080808080ULL) break;
            p += 8;
        }
        // The word loop can consume the input exactly, and reading `*p` would then go past the
        // end.
        if (p >= end) break;
        unsigned char c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        std::size_t need;
        // These bounds apply to the second byte alone, where overlong forms, surrogates and values
        // beyond U+10FFFF show up. E0 80 80 fails because 0x80 is below 0xA0, and F4 90 80 80
        // fails because 0x90 is above 0x8F.
        unsigned char low = 0x80, high = 0xBF;
        // Lead bytes C0 and C1 could only begin overlong two-byte forms, so the range starts at
        // C2.
        if (c >= 0xC2 && c <= 0xDF) {
            need = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            need = 2;
            if (c == 0xE0) low = 0xA0;
            if (c == 0xED) high = 0x9F;  // no surrogates
        } else if (c >= 0xF0 && c <= 0xF4) {
            need = 3;
            if (c == 0xF0) low = 0x90;
            if (c == 0xF4) high = 0x8F;
        } else {
            return false;
        }
        // `need` counts the bytes after the lead, so need + 1 must remain. This check has to
        // precede the reads of p[1] and beyond.
        if (std::size_t(end - p) <= need) return false;
        if (p[1] < low || p[1] > high) return false;
        for (std::size_t i = 2; i <= need; ++i)
            if ((p[i] & 0xC0) != 0x80) return false;
        p += need + 1;
    }
    return true;
}

FileText read_text(const std::string& path) {
    FileText result;
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return result;  // missing
    // Set before the file is opened, so that the early returns below report a file that exists but
    // could not be used. The state becomes `read` only after the bytes have passed the UTF-8
    // check.
    result.state = FileText::State::unreadable;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return result;
    std::string bytes;
    struct stat opened {};
    // The size is just a hint for reserving memory. The loop below reads until end of file, so a
    // file that grows, or one that reports size 0, is still read whole.
    if (::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && opened.st_size > 0) bytes.reserve(std::size_t(opened.st_size));
    char chunk[65536];
    for (;;) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            return result;
        }
        if (n == 0) break;
        bytes.append(chunk, std::size_t(n));
    }
    ::close(fd);
    if (!valid_utf8(bytes)) return result;
    // Text without "\r" skips the copy. Otherwise "a\r\nb\rc" becomes "a\nb\nc": the "\n" of a
    // pair is stepped over so that it does not count as a second line end. Working on bytes is
    // sound because "\r" cannot occur inside a multi-byte UTF-8 sequence.
    if (bytes.find('\r') != std::string::npos) {
        std::string text;
        text.reserve(bytes.size());
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            if (bytes[i] == '\r') {
                text += '\n';
                if (i + 1 < bytes.size() && bytes[i + 1] == '\n') ++i;
            } else {
                text += bytes[i];
            }
        }
        bytes.swap(text);
    }
    result.state = FileText::State::read;
    result.text = std::move(bytes);
    return result;
}

// ---------------------------------------------------------------------------------- the pre-pass

bool python_space(char32_t c) {
    // 0x1C to 0x1F count as blank here, unlike in C's isspace.
    if (c <= 0x20) return c == 0x20 || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F);
    if (c < 0x85) return false;
    return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
           c == 0x202F || c == 0x205F || c == 0x3000;
}

namespace {

// The code point at `p` of valid UTF-8, and its length.
char32_t decode_at(const unsigned char* p, std::size_t& length) {
    // The lead byte alone picks the length and continuation bytes are not checked, so callers must
    // pass text that valid_utf8 would accept, positioned at the start of a character.
    unsigned char c = p[0];
    if (c < 0x80) {
        length = 1;
        return c;
    }
    if (c < 0xE0) {
        length = 2;
        return char32_t(c & 0x1F) << 6 | (p[1] & 0x3F);
    }
    if (c < 0xF0) {
        length = 3;
        return char32_t(c & 0x0F) << 12 | char32_t(p[1] & 0x3F) << 6 | (p[2] & 0x3F);
    }
    length = 4;
    return char32_t(c & 0x07) << 18 | char32_t(p[1] & 0x3F) << 12 | char32_t(p[2] & 0x3F) << 6 | (p[3] & 0x3F);
}

// An empty or all-blank line is not a comment and returns false, so candidates_object_text keeps
// it. A "#" after other text does not make a comment either.
bool comment_line(std::string_view line) {
    const auto* p = reinterpret_cast<const unsigned char*>(line.data());
    std::size_t i = 0;
    while (i < line.size() && p[i] == ' ') ++i;
    while (i < line.size()) {
        std::size_t length = 1;
        char32_t c = decode_at(p + i, length);
        if (i + length > line.size()) return false;
        if (!python_space(c)) return c == U'#';
        i += length;
    }
    return false;
}

}  // namespace

// The input supplies the members without the outer braces, since those are added here. For
// example, the line `"a": 1,` followed by a line end becomes `{"a": 1,`, a line end and `}`, and
// the second pass then drops the comma. The result is not checked as JSON; that is left to the
// reader.
std::string candidates_object_text(std::string_view text) {
    std::string joined;
    joined.reserve(text.size() + 2);
    joined += '{';
    bool first = true;
    std::size_t start = 0;
    for (;;) {
        std::size_t stop = text.find('\n', start);
        std::string_view line = text.substr(start, stop == std::string_view::npos ? std::string_view::npos : stop - start);
        if (!comment_line(line)) {
            // The separator depends on whether a line has been kept yet, not on the line's
            // position, so dropped comment lines at the top leave no stray line end after the
            // brace.
            if (!first) joined += '\n';
            joined.append(line);
            first = false;
        }
        if (stop == std::string_view::npos) break;
        start = stop + 1;
    }
    joined += '}';
    // Commas before a closing bracket, outside quoted strings; runs without one of the three
    // characters that matter are copied whole.
    std::string out;
    // The second pass only removes commas, so the size of `joined` is enough.
    out.reserve(joined.size());
    const char* p = joined.data();
    const char* end = p + joined.size();
    while (p < end) {
        const char* q = p;
        while (q < end && *q != '"' && *q != ',') ++q;
        out.append(p, std::size_t(q - p));
        if (q >= end) break;
        if (*q == ',') {
            // Looks past blanks to the next character without consuming them; `p` resumes right
            // after the comma, so the blanks are copied on the next turn. Of two commas before a
            // bracket only the last goes: "[1,,]" becomes "[1,]", which the reader still rejects.
            const char* r = q + 1;
            while (r < end && (*r == ' ' || *r == '\t' || *r == '\n' || *r == '\r')) ++r;
            if (!(r < end && (*r == '}' || *r == ']'))) out += ',';
            p = q + 1;
            continue;
        }
        // A quoted string, copied to its closing quote (escapes skipped).
        const char* r = q + 1;
        while (r < end && *r != '"') r += (*r == '\\' && r + 1 < end) ? 2 : 1;
        if (r < end) ++r;
        out.append(q, std::size_t(r - q));
        p = r;
    }
    return out;
}

// ------------------------------------------------------------------------------------ reading JSON

void append_utf8(std::string& out, char32_t c) {
    // The branches give one to four bytes. Surrogates are not refused, so a caller that needs
    // strict UTF-8 must test for them first, as append_string does.
    if (c < 0x80) {
        out += char(c);
    } else if (c < 0x800) {
        out += char(0xC0 | (c >> 6));
        out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += char(0xE0 | (c >> 12));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    } else {
        out += char(0xF0 | (c >> 18));
        out += char(0x80 | ((c >> 12) & 0x3F));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    }
}

namespace {

inline bool json_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

inline int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Single-pass parser that reports values as it meets them. A handler may therefore have received
// many events before the text turns out to be invalid, and must discard what it built unless the
// result is `ok`. `invalid` means the text broke the grammar, `stopped` that a handler returned
// false.
class Reader {
public:
    Reader(std::string_view text, JsonEvents& events)
        : p_(text.data()), end_(text.data() + text.size()), events_(events) {}

    JsonRead run() {
        // Containers open: 'o' object, 'a' array.
        std::vector<char> stack;
        skip_blanks();
        for (;;) {
            // A value is expected here.
            if (p_ >= end_) return JsonRead::invalid;
            char c = *p_;
            if (c == '{') {
                ++p_;
                if (!events_.begin_object()) return JsonRead::stopped;
                skip_blanks();
                if (p_ < end_ && *p_ == '}') {
                    ++p_;
                    if (!events_.end_object()) return JsonRead::stopped;
                } else {
                    stack.push_back('o');
                    if (JsonRead r = member_key(); r != JsonRead::ok) return r;
                    // member_key has left `p_` at the member's value, so control returns to the
                    // top, where a value is expected. For `{"a":[1,2]}` the events are
                    // begin_object, key, begin_array, two int_value calls, end_array, end_object.
                    continue;
                }
            } else if (c == '[') {
                ++p_;
                if (!events_.begin_array()) return JsonRead::stopped;
                skip_blanks();
                if (p_ < end_ && *p_ == ']') {
                    ++p_;
                    if (!events_.end_array()) return JsonRead::stopped;
                } else {
                    stack.push_back('a');
                    continue;
                }
            } else {
                if (JsonRead r = scalar(); r != JsonRead::ok) return r;
            }
            // After a value: close containers, or go on to the next member or item.
            for (;;) {
                skip_blanks();
                // With no container open the single top-level value is complete, and anything but
                // blanks after it makes the text invalid.
                if (stack.empty()) return p_ == end_ ? JsonRead::ok : JsonRead::invalid;
                if (p_ >= end_) return JsonRead::invalid;
                const char top = stack.back();
                c = *p_++;
                if (c == ',') {
                    skip_blanks();
                    if (top == 'o') {
                        if (JsonRead r = member_key(); r != JsonRead::ok) return r;
                    }
                    // Leaves the inner loop to read the next value. A trailing comma fails there:
                    // in "[1,]" the "]" reaches number(), which rejects it, while in an object
                    // member_key has already refused the "}".
                    break;
                }
                if (top == 'o' && c == '}') {
                    stack.pop_back();
                    if (!events_.end_object()) return JsonRead::stopped;
                    continue;
                }
                if (top == 'a' && c == ']') {
                    stack.pop_back();
                    if (!events_.end_array()) return JsonRead::stopped;
                    continue;
                }
                return JsonRead::invalid;
            }
        }
    }

private:
    void skip_blanks() {
        while (p_ < end_ && json_blank(*p_)) ++p_;
    }

    // A member's key and colon, blanks skipped after them.
    JsonRead member_key() {
        if (p_ >= end_ || *p_ != '"') return JsonRead::invalid;
        ++p_;
        std::string_view text;
        bool surrogates = false;
        if (!string_body(text, surrogates)) return JsonRead::invalid;
        // The key is reported before the colon is checked, so a handler can receive a key whose
        // value never follows.
        if (!events_.key(text, surrogates)) return JsonRead::stopped;
        skip_blanks();
        if (p_ >= end_ || *p_ != ':') return JsonRead::invalid;
        ++p_;
        skip_blanks();
        return JsonRead::ok;
    }

    bool literal(std::string_view word) {
        // `p_` moves only on a match, which lets number() try "Infinity" after a minus sign and go
        // on to digits if it fails. What follows the word is not examined here: in "nullx" the "x"
        // is rejected by run().
        if (std::size_t(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
        p_ += word.size();
        return true;
    }

    JsonRead scalar() {
        const char c = *p_;
        switch (c) {
            case '"': {
                ++p_;
                std::string_view text;
                bool surrogates = false;
                if (!string_body(text, surrogates)) return JsonRead::invalid;
                return events_.string_value(text, surrogates) ? JsonRead::ok : JsonRead::stopped;
            }
            case 'n':
                if (!literal("null")) return JsonRead::invalid;
                return events_.null_value() ? JsonRead::ok : JsonRead::stopped;
            case 't':
                if (!literal("true")) return JsonRead::invalid;
                return events_.bool_value(true) ? JsonRead::ok : JsonRead::stopped;
            case 'f':
                if (!literal("false")) return JsonRead::invalid;
                return events_.bool_value(false) ? JsonRead::ok : JsonRead::stopped;
            case 'N':
                if (!literal("NaN")) return JsonRead::invalid;
                return events_.float_value(std::nan("")) ? JsonRead::ok : JsonRead::stopped;
            case 'I':
                if (!literal("Infinity")) return JsonRead::invalid;
                return events_.float_value(HUGE_VAL) ? JsonRead::ok : JsonRead::stopped;
            default:
                return number();
        }
    }

    JsonRead number() {
        const char* start = p_;
        if (p_ < end_ && *p_ == '-') {
            ++p_;
            if (literal("Infinity")) return events_.float_value(-HUGE_VAL) ? JsonRead::ok : JsonRead::stopped;
        }
        if (p_ >= end_) return JsonRead::invalid;
        // A leading zero stands alone. In "01" the number ends after "0", and run() then finds "1"
        // where a comma, a bracket or the end should be.
        if (*p_ == '0') {
            ++p_;
        } else if (*p_ >= '1' && *p_ <= '9') {
            while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
        } else {
            return JsonRead::invalid;
        }
        bool integral = true;
        // A fraction or an exponent counts only when digits follow (json.loads reads "1." as 1 and
        // then fails on the "."; the same text is invalid here).
        if (p_ + 1 < end_ && *p_ == '.' && p_[1] >= '0' && p_[1] <= '9') {
            integral = false;
            p_ += 2;
            while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
        }
        if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
            // A separate pointer looks ahead, so `p_` stays before the "e" when no digits follow.
            // "1e+" is reported as the integer 1, and run() then fails on the "e".
            const char* q = p_ + 1;
            if (q < end_ && (*q == '+' || *q == '-')) ++q;
            if (q < end_ && *q >= '0' && *q <= '9') {
                while (q < end_ && *q >= '0' && *q <= '9') ++q;
                p_ = q;
                integral = false;
            }
        }
        std::string_view digits(start, std::size_t(p_ - start));
        // Integers are handed over as text, so their size is not limited by a machine type.
        if (integral) return events_.int_value(digits) ? JsonRead::ok : JsonRead::stopped;
        double value = 0.0;
        // from_chars leaves `value` unchanged when the number is out of range, as for "1e400",
        // hence the second attempt below. strtod needs a terminated string, which the view does
        // not provide, so it works on a copy.
        auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        if (ec != std::errc() || ptr != digits.data() + digits.size()) {
            // Beyond the range of a double: strtod gives the infinity or the zero float() gives.
            std::string copy(digits);
            value = std::strtod(copy.c_str(), nullptr);
        }
        return events_.float_value(value) ? JsonRead::ok : JsonRead::stopped;
    }

    // The rest of a string after its opening quote; `text` views the input when nothing needed
    // unescaping, else the scratch buffer.
    bool string_body(std::string_view& text, bool& surrogates) {
        // First scans without copying. The first backslash switches to the scratch buffer, which
        // starts with the text already passed. Raw control characters are rejected in both loops,
        // whereas bytes from 0x80 up pass unchecked, so the input should already be valid UTF-8.
        const char* start = p_;
        while (p_ < end_) {
            const unsigned char c = static_cast<unsigned char>(*p_);
            if (c == '"') {
                text = std::string_view(start, std::size_t(p_ - start));
                ++p_;
                return true;
            }
            if (c == '\\') break;
            if (c < 0x20) return false;
            ++p_;
        }
        if (p_ >= end_) return false;
        scratch_.assign(start, std::size_t(p_ - start));
        while (p_ < end_) {
            const unsigned char c = static_cast<unsigned char>(*p_);
            if (c == '"') {
                ++p_;
                // This view lasts only until the next string with an escape overwrites the buffer.
                // A handler that keeps the text must copy it during the event.
                text = scratch_;
                return true;
            }
            if (c < 0x20) return false;
            if (c != '\\') {
                scratch_ += char(c);
                ++p_;
                continue;
            }
            if (end_ - p_ < 2) return false;
            const char e = p_[1];
            p_ += 2;
            switch (e) {
                case '"': scratch_ += '"'; break;
                case '\\': scratch_ += '\\'; break;
                case '/': scratch_ += '/'; break;
                case 'b': scratch_ += '\b'; break;
                case 'f': scratch_ += '\f'; break;
                case 'n': scratch_ += '\n'; break;
                case 'r': scratch_ += '\r'; break;
                case 't': scratch_ += '\t'; break;
                case 'u': {
                    int code = hex4(p_);
                    if (code < 0) return false;
                    p_ += 4;
                    char32_t cp = char32_t(code);
                    if (cp >= 0xD800 && cp <= 0xDBFF && end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u') {
                        int low = hex4(p_ + 2);
                        // If the second escape is not a low surrogate, `p_` stays in front of it,
                        // so the next turn decodes it by itself, or rejects it if its digits are
                        // bad. The high surrogate is then kept as a lone one and flagged.
                        if (low >= 0xDC00 && low <= 0xDFFF) {
                            cp = 0x10000 + ((cp - 0xD800) << 10) + char32_t(low - 0xDC00);
                            p_ += 6;
                        }
                    }
                    if (cp >= 0xD800 && cp <= 0xDFFF) surrogates = true;
                    append_utf8(scratch_, cp);
                    break;
                }
                default:
                    return false;
            }
        }
        return false;
    }

    int hex4(const char* q) const {
        if (end_ - q < 4) return -1;
        int value = 0;
        for (int i = 0; i < 4; ++i) {
            int h = hex_value(q[i]);
            if (h < 0) return -1;
            value = value * 16 + h;
        }
        return value;
    }

    // The next unread byte. The text, like the handler, is referred to and not owned, so both must
    // outlive the Reader.
    const char* p_;
    const char* end_;
    JsonEvents& events_;
    std::string scratch_;
};

}  // namespace

JsonRead read_json(std::string_view text, JsonEvents& events) { return Reader(text, events).run(); }

// Looks at the first non-blank character alone, so "{" followed by rubbish also returns true;
// is_json_object parses the rest.
bool opens_object(std::string_view text) {
    for (char c : text) {
        if (json_blank(c)) continue;
        return c == '{';
    }
    return false;
}

bool is_json_object(std::string_view text) {
    // read_json accepts any kind of value, so this test is what rules out arrays and scalars, and
    // it does so without parsing them.
    if (!opens_object(text)) return false;
    NoEvents none;
    return read_json(text, none) == JsonRead::ok;
}

// ------------------------------------------------------------------------------------ writing JSON

namespace {

constexpr char kHex[] = "0123456789abcdef";

inline void append_escape(std::string& out, unsigned code) {
    char buffer[6] = {'\\', 'u', kHex[(code >> 12) & 15], kHex[(code >> 8) & 15], kHex[(code >> 4) & 15], kHex[code & 15]};
    out.append(buffer, 6);
}

// The short escape of a character, or 0.
inline char short_escape(unsigned c) {
    switch (c) {
        case '"': return '"';
        case '\\': return '\\';
        case '\n': return 'n';
        case '\r': return 'r';
        case '\t': return 't';
        case '\b': return 'b';
        case '\f': return 'f';
        default: return 0;
    }
}

}  // namespace

// Each element of `data` is taken as a whole code point, so two 16-bit surrogates in a row are not
// joined. On a false return `out` already holds the opening quote and perhaps part of the text,
// and the caller has to drop that.
template <class Char>
bool append_string(std::string& out, const Char* data, std::size_t n, bool ascii) {
    out += '"';
    std::size_t run = 0;  // start of the pending run of characters written as they are (ASCII only)
    for (std::size_t i = 0; i < n; ++i) {
        const auto c = static_cast<std::uint32_t>(data[i]);
        // Plain characters are only counted into the pending run. 0x7F is left out of it: it is
        // escaped when `ascii` is set and written as a single byte otherwise.
        if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') continue;
        // Flush the plain run (all ASCII, one byte each).
        for (std::size_t k = run; k < i; ++k) out += char(data[k]);
        run = i + 1;
        if (char e = short_escape(c)) {
            out += '\\';
            out += e;
        } else if (c < 0x20) {
            append_escape(out, c);
        } else if (ascii) {
            if (c >= 0x10000) {
                const std::uint32_t v = c - 0x10000;
                append_escape(out, 0xD800 | (v >> 10));
                append_escape(out, 0xDC00 | (v & 0x3FF));
            } else {
                append_escape(out, c);
            }
        } else {
            if (c >= 0xD800 && c <= 0xDFFF) return false;
            append_utf8(out, char32_t(c));
        }
    }
    for (std::size_t k = run; k < n; ++k) out += char(data[k]);
    out += '"';
    return true;
}

// The template's body is in this source file, so other sources can link only against the element
// types instantiated here. A new one needs its own line.
template bool append_string<std::uint8_t>(std::string&, const std::uint8_t*, std::size_t, bool);
template bool append_string<std::uint16_t>(std::string&, const std::uint16_t*, std::size_t, bool);
template bool append_string<std::uint32_t>(std::string&, const std::uint32_t*, std::size_t, bool);

void append_float(std::string& out, double value) {
    if (std::isnan(value)) {
        out += "NaN";
        return;
    }
    if (std::isinf(value)) {
        out += value > 0 ? "Infinity" : "-Infinity";
        return;
    }
    // The shortest digits that read back as the same double, laid out as float.__repr__ does:
    // positional while the decimal point falls within -4 < point <= 16, else with an exponent.
    char buffer[64];
    // Without a precision, to_chars gives the shortest form that reads back exactly. That takes at
    // most 24 characters for a double, such as -1.7976931348623157e+308, so the buffer cannot
    // overflow and the error code can be ignored.
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    (void)ec;
    std::string_view text(buffer, std::size_t(end - buffer));
    bool negative = false;
    if (!text.empty() && text.front() == '-') {
        negative = true;
        text.remove_prefix(1);
    }
    const std::size_t e_at = text.find('e');
    std::string digits;
    for (char c : text.substr(0, e_at)) {
        if (c != '.') digits += c;
    }
    int exponent = 0;
    std::string_view exp_text = text.substr(e_at + 1);
    const bool exp_negative = !exp_text.empty() && exp_text.front() == '-';
    // from_chars does not accept a leading "+", so the sign is removed here and applied
    // afterwards.
    if (!exp_text.empty() && (exp_text.front() == '+' || exp_text.front() == '-')) exp_text.remove_prefix(1);
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
    if (exp_negative) exponent = -exponent;
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
    const int point = exponent + 1;  // digits before the decimal point
    if (negative) out += '-';
    // 1e16 has point 17 and is written 1e+16; 0.00001 has point -4 and is written 1e-05, the
    // exponent padded to two digits.
    if (point <= -4 || point > 16) {
        out += digits[0];
        if (digits.size() > 1) {
            out += '.';
            out.append(digits, 1, std::string::npos);
        }
        const int shown = point - 1;
        out += 'e';
        out += shown < 0 ? '-' : '+';
        const int magnitude = shown < 0 ? -shown : shown;
        if (magnitude < 10) out += '0';
        out += std::to_string(magnitude);
    } else if (point <= 0) {
        // 0.00123 has the digits 123 and point -2, so two zeros go between "0." and the digits.
        out += "0.";
        out.append(std::size_t(-point), '0');
        out += digits;
    } else if (std::size_t(point) >= digits.size()) {
        // 1500 has the digits 15 and point 4, so two zeros are added and the result is 1500.0. The
        // ".0" makes the reader report the value as a float again and not as an integer.
        out += digits;
        out.append(std::size_t(point) - digits.size(), '0');
        out += ".0";
    } else {
        // The point falls inside the digits: 12.5 has the digits 125 and point 2.
        out.append(digits, 0, std::size_t(point));
        out += '.';
        out.append(digits, std::size_t(point), std::string::npos);
    }
}

// ---------------------------------------------------------------------------------- replacing files

namespace {

std::string temporary_name(const std::string& folder, const std::string& base) {
    // One generator per thread needs no lock. Names are merely unlikely to collide; the exclusive
    // open in write_atomically is what guarantees a new file.
    static thread_local std::mt19937_64 random{std::random_device{}()};
    static const char* const digits = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::string suffix;
    for (int i = 0; i < 12; ++i) suffix += digits[random() % 36];
    return folder + "/." + base + "." + suffix + ".tmp";
}

// write may take only part of the data, so the loop continues from what was accepted. The error is
// returned, not thrown, because the caller still has to close and remove the temporary file.
int write_all(int fd, std::string_view data) {
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        done += std::size_t(n);
    }
    return 0;
}

// The folder and the name of a path made absolute against the working directory.
void split_path(const std::string& path, std::string& folder, std::string& base) {
    std::string absolute = path.empty() || path.front() != '/' ? join_path(working_directory(), path) : path;
    while (absolute.size() > 1 && absolute.back() == '/') absolute.pop_back();
    const std::size_t slash = absolute.rfind('/');
    // A slash at position 0 would give an empty folder, so the root is named explicitly. "/a.json"
    // splits into "/" and "a.json".
    folder = slash == 0 ? "/" : absolute.substr(0, slash);
    base = absolute.substr(slash + 1);
}

}  // namespace

void write_atomically(const std::string& path, std::string_view data) {
    std::string folder, base;
    // The working directory is resolved once here, so the temporary file and the target stay in
    // the same folder even if the process changes directory meanwhile. Sharing a folder is also
    // what lets rename replace the target in one step.
    split_path(path, folder, base);
    const std::string target = join_path(folder, base);
    struct stat old {};
    const bool existed = ::stat(target.c_str(), &old) == 0;
    std::string temporary;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        temporary = temporary_name(folder, base);
        // O_EXCL makes the open fail if the name is taken, so another file is never overwritten.
        // Only that case is retried with a new name; other errors end the loop.
        fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) throw FileError(errno, folder);
    int error = 0;
    // Done before the rename, so the new content does not appear under the target name with other
    // permissions. fchmod ignores the umask; a file that did not exist before keeps 0666 less the
    // umask.
    if (existed && ::fchmod(fd, old.st_mode & 07777) != 0) error = errno;
    if (error == 0) error = write_all(fd, data);
    // The data must reach the disk before the rename. Otherwise a crash could leave the target
    // name pointing at an incomplete file, with the old content gone.
    if (error == 0 && ::fsync(fd) != 0) error = errno;
    // The descriptor is closed even after an earlier failure, and the first error is the one kept
    // for the exception.
    if (::close(fd) != 0 && error == 0) error = errno;
    if (error == 0 && ::rename(temporary.c_str(), target.c_str()) != 0) error = errno;
    if (error != 0) {
        ::unlink(temporary.c_str());
        throw FileError(error, path);
    }
    // The rename made durable: the folder's entry is synced too.
    int folder_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The target has already been replaced at this point, so failing to open or sync the folder is
    // not reported.
    if (folder_fd >= 0) {
        ::fsync(folder_fd);
        ::close(folder_fd);
    }
}

std::string keep_aside(const std::string& path, std::time_t now) {
    std::tm utc {};
    ::gmtime_r(&now, &utc);
    char stamp[32];
    // The stamp is in UTC and resolves to seconds, so two calls within one second can ask for the
    // same name; the numbered suffix below separates them. Time 0 gives 19700101T000000Z.
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
    const std::string base = path + ".broken-" + stamp;
    std::string name = base;
    struct stat info {};
    // lstat does not follow links, so a symbolic link whose target is gone still counts as a taken
    // name. For a taken base, the names tried next end in "-1", "-2" and so on.
    for (int n = 1; ::lstat(name.c_str(), &info) == 0; ++n) name = base + "-" + std::to_string(n);
    if (::rename(path.c_str(), name.c_str()) != 0) throw FileError(errno, path);
    return name;
}

}  // namespace kestrum::native::plan_files
