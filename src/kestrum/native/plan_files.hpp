#pragma once
// The plan files' core, plain C++ over bytes: where the files lie (the working directory read at
// every call), reading one as UTF-8 text and telling missing from unreadable, the candidate-plans
// pre-pass (comment lines, trailing commas outside strings), a JSON reader that reports events, a
// writer with the layout of Python's json.dumps(indent=4), the atomic replacement of a file and the
// setting aside of a file that does not parse. The Python side (plan_files_py.hpp) builds and walks
// interpreter objects over it.
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace kestrum::native::plan_files {

inline constexpr const char* kRegistryFileName = "deterministic_plan_registry.json";
inline constexpr const char* kPotentialFileName = "potential_deterministic_plans.txt";

// An operating-system failure on a file: its errno and the path it concerns.
class FileError : public std::system_error {
public:
    FileError(int error, std::string path)
        : std::system_error(error, std::generic_category(), path), path_(std::move(path)) {}
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// The process's current working directory, read now (FileError when it cannot be read).
std::string working_directory();

// os.path.join of two parts: `name` itself when it is absolute or `folder` is empty.
std::string join_path(std::string_view folder, std::string_view name);

// A file read whole as UTF-8 text. missing: nothing exists at the path (os.path.exists is false);
// unreadable: it exists but opening or reading failed, or its bytes are not UTF-8. The text has
// its line ends ("\r\n", "\r") read as "\n", as a text-mode read gives them.
struct FileText {
    enum class State { missing, read, unreadable };
    State state = State::missing;
    std::string text;
};
FileText read_text(const std::string& path);

// Whether `bytes` is UTF-8 as Python's strict decoder takes it (no surrogates, no overlong forms).
bool valid_utf8(std::string_view bytes);

// The candidate-plans text as one JSON object's text: lines whose first non-blank character is "#"
// dropped (blank as str.isspace), the rest joined with "\n" inside "{" and "}", and every comma that
// stands outside a quoted string before "}" or "]" (blanks between) removed.
std::string candidates_object_text(std::string_view text);

// Whether a code point is blank for str.strip() / str.isspace().
bool python_space(char32_t c);

// ---- reading JSON

// What the reader reports, in document order. A handler returns false to stop the read.
class JsonEvents {
public:
    virtual ~JsonEvents() = default;
    virtual bool null_value() = 0;
    virtual bool bool_value(bool value) = 0;
    // An integer as written: -?(0|[1-9][0-9]*).
    virtual bool int_value(std::string_view digits) = 0;
    // A number with a fraction or an exponent, and NaN, Infinity, -Infinity.
    virtual bool float_value(double value) = 0;
    // A string's text, unescaped, as UTF-8; `surrogates`: it holds lone surrogates (from \u escapes),
    // each as the three-byte form of its code point (what a "surrogatepass" UTF-8 decoder reads back).
    virtual bool string_value(std::string_view text, bool surrogates) = 0;
    virtual bool begin_object() = 0;
    virtual bool key(std::string_view text, bool surrogates) = 0;
    virtual bool end_object() = 0;
    virtual bool begin_array() = 0;
    virtual bool end_array() = 0;
};

// Events that do nothing: a validity check.
class NoEvents final : public JsonEvents {
public:
    bool null_value() override { return true; }
    bool bool_value(bool) override { return true; }
    bool int_value(std::string_view) override { return true; }
    bool float_value(double) override { return true; }
    bool string_value(std::string_view, bool) override { return true; }
    bool begin_object() override { return true; }
    bool key(std::string_view, bool) override { return true; }
    bool end_object() override { return true; }
    bool begin_array() override { return true; }
    bool end_array() override { return true; }
};

enum class JsonRead { ok, invalid, stopped };

// Reads one JSON value filling the whole text (blanks around it), with the grammar of Python's
// json.loads: NaN, Infinity and -Infinity taken, no control character inside strings, a high and a
// low surrogate escape joined into one code point.
JsonRead read_json(std::string_view text, JsonEvents& events);

// Whether the text's value is a JSON object (the first non-blank character opens one).
bool opens_object(std::string_view text);

// Whether `text` holds one JSON object and nothing else.
bool is_json_object(std::string_view text);

// ---- writing JSON

// The layout of json.dumps(indent=N): each member or item on its own line, N spaces per level,
// empty containers as {} and []; the caller writes keys and scalars between the calls.
class JsonLayout {
public:
    explicit JsonLayout(std::string& out, int indent = 4) : out_(out), indent_(indent) {}
    void open(char bracket) {
        out_ += bracket;
        counts_.push_back(0);
    }
    // Before each member (its key) or item.
    void item() {
        if (counts_.back()++ != 0) out_ += ',';
        out_ += '\n';
        out_.append(std::size_t(indent_) * counts_.size(), ' ');
    }
    void close(char bracket) {
        const bool any = counts_.back() != 0;
        counts_.pop_back();
        if (any) {
            out_ += '\n';
            out_.append(std::size_t(indent_) * counts_.size(), ' ');
        }
        out_ += bracket;
    }
    std::size_t depth() const { return counts_.size(); }
    std::string& out() { return out_; }

private:
    std::string& out_;
    int indent_;
    std::vector<std::size_t> counts_;
};

// A quoted JSON string of code points, as json.dumps writes it: ascii, every character outside
// " " to "~" as \uXXXX (lowercase hex, two escapes for one beyond U+FFFF) (ensure_ascii=True); else
// only '"', '\\' and control characters escaped, the rest as UTF-8. Returns false (nothing useful
// written) when a surrogate code point is to be written as UTF-8, which cannot hold it.
template <class Char>
bool append_string(std::string& out, const Char* data, std::size_t n, bool ascii);

// A float as float.__repr__ writes it, and NaN, Infinity, -Infinity as json.dumps does.
void append_float(std::string& out, double value);

// The text of a code point as UTF-8 (surrogates in their three-byte form).
void append_utf8(std::string& out, char32_t c);

// ---- replacing files

// Replaces the file at `path` with `data` in one step: a unique temporary file beside it (".<name>.
// <random>.tmp"), written and synced, given the replaced file's permission bits, renamed over the
// target; the temporary file removed when a step fails (FileError).
void write_atomically(const std::string& path, std::string_view data);

// Sets the file at `path` aside as "<path>.broken-<UTC stamp>[-n]" (the first free name, n from 1)
// and returns that name (FileError when the rename fails).
std::string keep_aside(const std::string& path, std::time_t now);

}  // namespace kestrum::native::plan_files
