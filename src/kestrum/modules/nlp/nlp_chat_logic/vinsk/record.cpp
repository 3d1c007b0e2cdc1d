// The SVO sub-sentence record: a dataclass built when the module loads, its text form, a copy that
// shares lists and a deep copy that keeps the parser's tokens (they refuse to be copied).
#include "vinsk.hpp"
#include "kestrum/native/interned_text.hpp"

namespace kestrum::vinsk {

namespace {

// Must list the same names as the dataclass fields made in bind_record, because both copies read
// and pass on exactly these. A field missing here would fall back to its default in every copy,
// and a name the class lacks would raise.
const char* const kFields[] = {"type", "nl_sentence_text", "nl_sub_sentence_text", "subject_tokens", "subjects",
                               "verb_tokens", "verbs", "object_tokens", "objects", "subject_modifiers",
                               "object_modifiers"};

py::str text_form(const py::object& self) {
    // The texts are shown with str and the lists with repr, so a list keeps its brackets and
    // quotes, as in ['runs'].
    auto s = [&](const char* f) { return std::string(py::str(self.attr(f))); };
    auto r = [&](const char* f) { return std::string(py::repr(self.attr(f))); };
    std::string out = "\n\ntype: " + s("type") + " || " + " " + s("nl_sentence_text") + "\n\n";
    out += "nl_sub_sentence_text: " + s("nl_sub_sentence_text") + "\n\n ||| ";
    out += "subjects: " + r("subjects") + "|| subject_tokens:" + " " + r("subject_tokens") + "\n\n ||| ";
    out += "verbs: " + r("verbs") + " || verb_tokens:" + " " + r("verb_tokens") + "\n\n ||| ";
    out += "objects: " + r("objects") + "|| object_tokens:" + " " + r("object_tokens") + "\n\n ||| ";
    out += "subject_modifiers:" + r("subject_modifiers") + "\n\n ||| ";
    out += "object_modifiers: " + r("object_modifiers") + "\n\n ||| ";
    return py::str(out);
}

// The new record holds the very same list objects, so an append through one record shows in the
// other, while assigning a field changes only one. The record's own type is called, so a subclass
// stays a subclass.
py::object my_copy(const py::object& self) {
    py::dict fields;
    for (const char* f : kFields) {
        py::handle key = ::kestrum::native::interned(f);
        fields[key] = self.attr(key);
    }
    return self.get_type()(**fields);
}

// Texts and modifier lists are copied deeply; token lists become new lists of the same tokens.
py::object deep_copy(const py::object& self, py::object memo) {
    py::module_ copy = imported("copy");
    // copy.deepcopy passes its memo; a direct call may leave it out and then starts an empty one.
    if (memo.is_none()) memo = py::dict();
    py::dict fields;
    for (const char* f : kFields) {
        std::string name = f;
        py::object value = self.attr(::kestrum::native::interned(f));
        // "_tokens" is 7 characters long: "verb_tokens" has 11, is compared from position 4 and
        // matches, while "subjects" is compared from position 1 and does not.
        if (name.size() > 7 && name.compare(name.size() - 7, 7, "_tokens") == 0)
            fields[f] = copy.attr(KS("copy"))(value);
        else
            fields[f] = copy.attr(KS("deepcopy"))(value, memo);
    }
    py::object result = self.get_type()(**fields);
    // The address is what id() gives in CPython, the key copy.deepcopy looks under. A record met
    // twice in one deep copy therefore yields one copy, not two.
    memo[py::int_(reinterpret_cast<std::uintptr_t>(self.ptr()))] = result;
    return result;
}

}  // namespace

// Fields that are not given take the class defaults, but "type" has none and must be in the dict.
py::object make_record(const py::dict& fields) { return state("SVO_sub_sentence_class")(**fields); }

void bind_record(py::module_& m) {
    py::module_ dataclasses = py::module_::import("dataclasses");
    py::object field = dataclasses.attr(KS("field"));
    py::object str_type = py::module_::import("builtins").attr(KS("str"));
    py::object list_type = py::module_::import("builtins").attr(KS("list"));
    // Makes a new list [""] for each record, so verbs has one empty entry by default while the
    // other lists start empty.
    py::cpp_function one_empty_verb([]() {
        py::list l;
        l.append(py::str(""));
        return l;
    });
    py::list fields;
    // Has no default and so must come first: a dataclass rejects a field without a default after
    // one that has one.
    fields.append(py::make_tuple("type", str_type));
    fields.append(py::make_tuple("nl_sentence_text", str_type, field(py::arg("default") = "")));
    fields.append(py::make_tuple("nl_sub_sentence_text", str_type, field(py::arg("default") = "")));
    for (const char* f : {"subject_tokens", "subjects", "verb_tokens"})
        fields.append(py::make_tuple(f, list_type, field(py::arg("default_factory") = list_type)));
    // The order of the appends is the order of the constructor's positional arguments, so verbs
    // stands between the two loops and not in one of them.
    fields.append(py::make_tuple("verbs", list_type, field(py::arg("default_factory") = one_empty_verb)));
    for (const char* f : {"object_tokens", "objects", "subject_modifiers", "object_modifiers"})
        fields.append(py::make_tuple(f, list_type, field(py::arg("default_factory") = list_type)));
    py::dict ns;
    // Names this module as the class's home, which is where pickle looks a class up by name.
    ns["__module__"] = m.attr(KS("__name__"));
    ns["__doc__"] = "One subject-verb-object sub-sentence of a parsed sentence.";
    py::object cls = dataclasses.attr(KS("make_dataclass"))("SVO_sub_sentence_class", fields, py::arg("namespace") = ns);
    // is_method makes the native function bind like a Python method, so the record arrives as its
    // first argument.
    cls.attr(KS("__str__")) = py::cpp_function(&text_form, py::is_method(cls), py::name("__str__"));
    cls.attr(KS("my_copy")) = py::cpp_function(&my_copy, py::is_method(cls), py::name("my_copy"));
    cls.attr(KS("__deepcopy__")) =
        py::cpp_function(&deep_copy, py::is_method(cls), py::name("__deepcopy__"), py::arg("memo") = py::none());
    m.attr(KS("SVO_sub_sentence_class")) = cls;
}

}  // namespace kestrum::vinsk
