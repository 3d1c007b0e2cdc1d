// Column names written in a list of attributes, read as those attributes whatever the parse made of
// their words. "the reference, shipped on and delivered on of each shipment": the tagger takes the
// participles of "shipped on" and "delivered on" for verbs, and the extraction gives each a record of its
// own (with the list's first noun as its object), so that the list loses its members. Over one
// candidate's schema, a run of word spans each naming a column (by the words of its name, the last one
// also in its plural), joined by commas and "and"/"or", with at least two spans naming columns of one
// common entity type, is one list: the records whose verb stands inside one of its spans are dropped and
// the spans become objects of the record that governs the list, followed by the noun the list is "of".
#include <algorithm>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "attribute_list_spans.hpp"
#include "comparison_conditions.hpp"
#include "query_parse.hpp"

namespace kestrum::ostrin {

namespace {

using namespace parse;

struct Tok {
    py::object token;
    std::string text, lower, pos, dep;
    int head = 0;
};

struct ColumnName {
    std::string type;
    std::vector<std::string> words;
};

struct Span {
    int begin = 0, end = 0;  // [begin, end) token positions
    std::unordered_set<std::string> types;
};

bool is_separator(const Tok& t) { return t.lower == "," || t.lower == "and" || t.lower == "or" || t.lower == "&"; }

bool is_determiner(const Tok& t) { return t.pos == "DET" || (t.pos == "PRON" && t.dep == "poss"); }

// The position of a token of the sentence (its `i`), or -1 for anything else.
int position_of(py::handle token) {
    if (!py::hasattr(token, KS("i"))) return -1;
    py::object i = token.attr(KS("i"));
    return PyLong_Check(i.ptr()) ? py::cast<int>(i) : -1;
}

bool word_is(const std::string& written, const std::string& name_word, bool last) {
    if (written == name_word) return true;
    if (!last) return false;
    return written == name_word + "s" || written == name_word + "es";
}

// The longest column name whose words are the tokens from `at` on; its length, 0 when none.
int longest_name_at(const std::vector<Tok>& toks, int at, const std::vector<ColumnName>& names,
                    std::unordered_set<std::string>& types) {
    int best = 0;
    for (const ColumnName& c : names) {
        int n = static_cast<int>(c.words.size());
        if (n < best || at + n > static_cast<int>(toks.size())) continue;
        bool all = true;
        for (int k = 0; k < n && all; ++k) all = word_is(toks[at + k].lower, c.words[k], k == n - 1);
        if (!all) continue;
        if (n > best) {
            best = n;
            types.clear();
        }
        types.insert(c.type);
    }
    return best;
}

std::vector<ColumnName> column_names(py::handle attributes) {
    std::vector<ColumnName> out;
    py::list types = column(attributes, "ENTITY_TYPE_NAME"), names = column(attributes, "ENTITY_ATTR_NAME");
    std::size_t n = std::min(py::len(types), py::len(names));
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        py::handle t = types[i], a = names[i];
        if (!PyUnicode_Check(t.ptr()) || !PyUnicode_Check(a.ptr())) continue;
        ColumnName c{py::cast<std::string>(t), comparisons::name_words(py::cast<std::string>(a))};
        if (!c.words.empty()) out.push_back(std::move(c));
    }
    return out;
}

py::object first_token(const py::list& svos) {
    for (py::handle s : svos)
        for (const char* f : {"verb_tokens", "object_tokens", "subject_tokens"}) {
            py::object tokens = py::getattr(s, f, py::none());
            if (tokens.is_none()) continue;
            for (py::handle t : tokens)
                if (py::hasattr(t, KS("doc"))) return py::reinterpret_borrow<py::object>(t);
        }
    return py::none();
}

}  // namespace

py::list read_attribute_list_spans(const py::list& svos, py::handle attributes, std::vector<std::size_t>& origin) {
    origin.clear();
    for (std::size_t i = 0; i < py::len(svos); ++i) origin.push_back(i);
    if (py::len(svos) < 1 || attributes.is_none() || !py::hasattr(attributes, KS("columns"))) return svos;
    std::vector<py::object> records;
    for (py::handle s : svos) records.push_back(py::reinterpret_borrow<py::object>(s));
    py::object any = first_token(svos);
    if (any.is_none()) return svos;
    std::vector<Tok> toks;
    bool separated = false;
    for (py::handle t : any.attr(KS("doc"))) {
        Tok k;
        k.token = py::reinterpret_borrow<py::object>(t);
        k.text = py::cast<std::string>(t.attr(KS("text")));
        k.lower = py::cast<std::string>(t.attr(KS("lower_")));
        k.pos = py::cast<std::string>(t.attr(KS("pos_")));
        k.dep = py::cast<std::string>(t.attr(KS("dep_")));
        k.head = py::cast<int>(t.attr(KS("head")).attr(KS("i")));
        separated = separated || is_separator(k);
        toks.push_back(std::move(k));
    }
    if (!separated) return svos;
    // Only a list some record's verb stands in needs reading again.
    std::vector<int> verb_at(py::len(svos), -1);
    for (std::size_t r = 0; r < py::len(svos); ++r) {
        py::object verbs = py::getattr(records[r], KS("verb_tokens"), py::none());
        if (!verbs.is_none() && py::len(verbs) > 0) verb_at[r] = position_of(verbs[py::int_(0)]);
    }
    std::vector<ColumnName> names;
    try {
        names = column_names(attributes);
    } catch (py::error_already_set& e) {
        if (!is_ordinary_error(e)) throw;
        return svos;
    }
    if (names.empty()) return svos;

    // The spans naming columns, left to right, longest first.
    std::vector<Span> spans;
    for (int i = 0; i < static_cast<int>(toks.size());) {
        Span s;
        int n = longest_name_at(toks, i, names, s.types);
        if (n == 0) {
            ++i;
            continue;
        }
        s.begin = i;
        s.end = i + n;
        spans.push_back(std::move(s));
        i += n;
    }
    // Lists: spans joined by separators only (a determiner may open a member).
    std::vector<std::vector<std::size_t>> lists;
    for (std::size_t k = 0; k < spans.size(); ++k) {
        if (!lists.empty()) {
            const Span& previous = spans[lists.back().back()];
            if (lists.back().back() == k - 1 && previous.end < spans[k].begin) {
                bool joined = true, any_separator = false;
                for (int j = previous.end; j < spans[k].begin && joined; ++j) {
                    if (is_separator(toks[j])) any_separator = true;
                    else if (!is_determiner(toks[j])) joined = false;
                }
                if (joined && any_separator) {
                    lists.back().push_back(k);
                    continue;
                }
            }
        }
        lists.push_back({k});
    }
    auto inside = [&](int position, const std::vector<std::size_t>& list) {
        for (std::size_t k : list)
            if (position >= spans[k].begin && position < spans[k].end) return true;
        return false;
    };
    const std::vector<std::size_t>* chosen = nullptr;
    for (const auto& list : lists) {
        if (list.size() < 2) continue;
        // Two members naming columns of one entity type.
        std::unordered_map<std::string, int> counts;
        for (std::size_t k : list)
            for (const std::string& t : spans[k].types) ++counts[t];
        bool common = false;
        for (const auto& [type, count] : counts) common = common || count >= 2;
        if (!common) continue;
        bool broken = false;
        for (int v : verb_at) broken = broken || (v >= 0 && inside(v, list));
        // A member the records say only in part ("the full name, job title and ...": "name" with "full"
        // and "job title" as its modifiers).
        for (std::size_t k : list) {
            if (broken) break;
            const Span& span = spans[k];
            std::string words;
            for (int j = span.begin; j < span.end; ++j) words += (j > span.begin ? " " : "") + toks[j].lower;
            bool whole = false;
            for (const py::object& record : records)
                for (const char* f : {"object", "subject"}) {
                    py::list tokens(get(record, f == std::string("object") ? "object_tokens" : "subject_tokens"));
                    py::list texts(get(record, f == std::string("object") ? "objects" : "subjects"));
                    for (std::size_t j = 0; j < py::len(texts) && j < py::len(tokens); ++j) {
                        int at = position_of(tokens[j]);
                        if (at < span.begin || at >= span.end || !PyUnicode_Check(texts[j].ptr())) continue;
                        std::string said = py::cast<std::string>(py::str(texts[j]).attr(KS("lower"))());
                        whole = whole || said == words;
                    }
                }
            broken = !whole;
        }
        if (broken) {
            chosen = &list;
            break;
        }
    }
    if (!chosen) return svos;
    const std::vector<std::size_t>& list = *chosen;
    int list_end = spans[list.back()].end;

    // The record that governs the list: its verb is outside it (the first such record); when every verb
    // is a member's word, the first record, left verbless ("the reference, shipped on and status of the
    // shipments").
    std::size_t main = py::len(svos);
    for (std::size_t r = 0; r < verb_at.size() && main == py::len(svos); ++r)
        if (!(verb_at[r] >= 0 && inside(verb_at[r], list))) main = r;
    bool verbless = main == py::len(svos);
    if (verbless) main = 0;

    // The objects of every record, by position: the dropped records' objects move to the governing one.
    struct Object {
        int at;
        py::object token, text, modifiers;
    };
    std::vector<Object> objects;
    std::unordered_set<int> taken;
    auto gather = [&](py::handle svo) {
        py::list tokens(get(svo, "object_tokens")), texts(get(svo, "objects"));
        py::list modifiers(get_or(svo, "object_modifiers", py::list()));
        for (std::size_t j = 0; j < py::len(texts) && j < py::len(tokens); ++j) {
            int at = position_of(tokens[j]);
            if (at < 0 || taken.count(at)) continue;
            taken.insert(at);
            py::object m = j < py::len(modifiers) ? py::object(modifiers[j]) : py::object(py::list());
            objects.push_back({at, tokens[j], texts[j], m});
        }
    };
    // The governing record's subjects inside the list are members of it too ("show the plate number, year
    // built and model": the parse made the first member the subject of "show").
    py::list kept_subjects, kept_subject_tokens, kept_subject_modifiers;
    bool subjects_moved = false;
    {
        py::list tokens(get(records[main], "subject_tokens")), texts(get(records[main], "subjects"));
        py::list modifiers(get_or(records[main], "subject_modifiers", py::list()));
        for (std::size_t j = 0; j < py::len(texts); ++j) {
            int at = j < py::len(tokens) ? position_of(tokens[j]) : -1;
            py::object m = j < py::len(modifiers) ? py::object(modifiers[j]) : py::object(py::list());
            if (at >= 0 && inside(at, list) && !taken.count(at)) {
                taken.insert(at);
                objects.push_back({at, tokens[j], texts[j], m});
                subjects_moved = true;
                continue;
            }
            if (j < py::len(tokens)) kept_subject_tokens.append(tokens[j]);
            kept_subjects.append(texts[j]);
            kept_subject_modifiers.append(m);
        }
    }
    gather(records[main]);
    for (std::size_t r = 0; r < verb_at.size(); ++r)
        if (r != main && verb_at[r] >= 0 && inside(verb_at[r], list)) gather(records[r]);
    // An object standing for a member says it whole, and keeps no member's words as its modifiers.
    std::unordered_set<std::string> member_words;
    for (std::size_t k : list)
        for (int j = spans[k].begin; j < spans[k].end; ++j) member_words.insert(toks[j].lower);
    for (Object& o : objects) {
        const Span* span = nullptr;
        for (std::size_t k : list)
            if (o.at >= spans[k].begin && o.at < spans[k].end) span = &spans[k];
        if (!span) continue;
        std::string text;
        for (int j = span->begin; j < span->end; ++j) text += (j > span->begin ? " " : "") + toks[j].text;
        o.text = py::str(text);
        py::list kept;
        for (py::handle group : o.modifiers) {
            // Member words, with the list's own separators beside them ("full", "and").
            bool members_only = PyList_Check(group.ptr()) && py::len(group) > 0, any_member = false;
            if (members_only)
                for (py::handle word : group) {
                    if (!PyUnicode_Check(word.ptr())) {
                        members_only = false;
                        break;
                    }
                    for (py::handle w : py::str(word).attr(KS("lower"))().attr(KS("split"))()) {
                        std::string lower = py::cast<std::string>(w);
                        bool member = member_words.count(lower) > 0;
                        any_member = any_member || member;
                        members_only = members_only && (member || lower == "and" || lower == "or" || lower == ",");
                    }
                }
            if (!(members_only && any_member)) kept.append(group);
        }
        o.modifiers = kept;
    }
    // A member no object stands for becomes one: its words as written, its token the one heading it.
    for (std::size_t k : list) {
        const Span& s = spans[k];
        bool covered = false;
        for (const Object& o : objects) covered = covered || (o.at >= s.begin && o.at < s.end);
        if (covered) continue;
        std::string text;
        int head = s.end - 1;
        for (int j = s.begin; j < s.end; ++j) {
            text += (j > s.begin ? " " : "") + toks[j].text;
            if (toks[j].head < s.begin || toks[j].head >= s.end || toks[j].head == j) head = j;
        }
        objects.push_back({head, toks[head].token, py::str(text), py::list()});
        taken.insert(head);
    }
    // The noun the list is of ("of each shipment"), when no record has it.
    int after = list_end;
    if (after < static_cast<int>(toks.size()) && toks[after].lower == "of") {
        int from = after + 1;
        while (from < static_cast<int>(toks.size()) && is_determiner(toks[from])) ++from;
        int to = from;
        while (to < static_cast<int>(toks.size()) &&
               (toks[to].pos == "NOUN" || toks[to].pos == "PROPN" || toks[to].dep == "compound"))
            ++to;
        if (to > from && !taken.count(to - 1)) {
            std::string text;
            for (int j = from; j < to; ++j) text += (j > from ? " " : "") + toks[j].text;
            objects.push_back({to - 1, toks[to - 1].token, py::str(text), py::list()});
        }
    }
    std::stable_sort(objects.begin(), objects.end(), [](const Object& a, const Object& b) { return a.at < b.at; });

    py::object governing = records[main].attr(KS("my_copy"))();
    if (verbless) {
        py::list blank;
        blank.append(py::str(""));
        set(governing, "verb_tokens", py::list());
        set(governing, "verbs", blank);
    }
    py::list tokens, texts, modifiers;
    for (const Object& o : objects) {
        tokens.append(o.token);
        texts.append(o.text);
        modifiers.append(o.modifiers);
    }
    set(governing, "object_tokens", tokens);
    set(governing, "objects", texts);
    set(governing, "object_modifiers", modifiers);
    if (subjects_moved) {
        set(governing, "subject_tokens", kept_subject_tokens);
        set(governing, "subjects", kept_subjects);
        set(governing, "subject_modifiers", kept_subject_modifiers);
    }
    py::list out;
    origin.clear();
    for (std::size_t r = 0; r < py::len(svos); ++r) {
        if (r == main) {
            out.append(governing);
        } else if (verb_at[r] >= 0 && inside(verb_at[r], list)) {
            continue;
        } else {
            out.append(records[r]);
        }
        origin.push_back(r);
    }
    return out;
}

py::list read_named_nouns_tagged_as_verbs(const py::list& svos, py::handle attributes, bool& changed) {
    changed = false;
    // A sentence does not open on a verb of the third person without its subject: such a first word is
    // the plural noun it is spelled like ("plays per playwright", "matches with their home team").
    std::vector<std::size_t> candidates;
    for (std::size_t r = 0; r < py::len(svos); ++r) {
        py::object verbs = py::getattr(svos[r], KS("verb_tokens"), py::none());
        if (verbs.is_none() || py::len(verbs) == 0) continue;
        py::object verb = verbs[py::int_(0)];
        if (position_of(verb) != 0 || !py::hasattr(verb, KS("tag_"))) continue;
        if (py::cast<std::string>(verb.attr(KS("tag_"))) != "VBZ") continue;
        candidates.push_back(r);
    }
    if (candidates.empty()) return svos;
    std::vector<ColumnName> names;
    try {
        names = column_names(attributes);
    } catch (py::error_already_set& e) {
        if (!is_ordinary_error(e)) throw;
        return svos;
    }
    std::unordered_set<std::string> nouns;  // table names and one-word column names, lower-cased
    for (const ColumnName& c : names) {
        std::vector<std::string> type_words = comparisons::name_words(c.type);
        std::string type_text;
        for (const std::string& w : type_words) type_text += (type_text.empty() ? "" : " ") + w;
        nouns.insert(type_text);
        if (c.words.size() == 1) nouns.insert(c.words[0]);
    }
    py::list out;
    for (std::size_t r = 0; r < py::len(svos); ++r) {
        py::object record = svos[r];
        if (std::find(candidates.begin(), candidates.end(), r) == candidates.end()) {
            out.append(record);
            continue;
        }
        py::object verb = py::list(get(record, "verb_tokens"))[0];
        std::string lower = py::cast<std::string>(verb.attr(KS("lower_")));
        bool named = false;
        for (const std::string& n : nouns) named = named || word_is(lower, n, true);
        if (!named) {
            out.append(record);
            continue;
        }
        changed = true;
        // A record whose subject is that very word only repeats the next one's reading ("plays premiered
        // before 1800": plays as the subject of premiered).
        bool own_subject = false;
        for (py::handle t : py::list(get(record, "subject_tokens"))) own_subject = own_subject || position_of(t) == 0;
        if (own_subject && py::len(svos) > 1) continue;
        py::object copy = record.attr(KS("my_copy"))();
        py::list tokens, texts, modifiers;
        tokens.append(verb);
        texts.append(verb.attr(KS("text")));
        modifiers.append(py::list());
        py::list old_tokens(get(record, "object_tokens")), old_texts(get(record, "objects"));
        py::list old_modifiers(get_or(record, "object_modifiers", py::list()));
        for (std::size_t j = 0; j < py::len(old_texts); ++j) {
            if (j < py::len(old_tokens)) tokens.append(old_tokens[j]);
            texts.append(old_texts[j]);
            modifiers.append(j < py::len(old_modifiers) ? py::object(old_modifiers[j]) : py::object(py::list()));
        }
        set(copy, "verb_tokens", py::list());
        py::list blank;
        blank.append(py::str(""));
        set(copy, "verbs", blank);
        set(copy, "object_tokens", tokens);
        set(copy, "objects", texts);
        set(copy, "object_modifiers", modifiers);
        out.append(copy);
    }
    return changed ? out : svos;
}

// Whether a record's verb may be words of a schema name: the sentence's first word as a verb of the third
// person, or an inflected verb under another word (a participle among the members of a list).
bool verb_may_be_a_name(const py::list& svos) {
    for (py::handle record : svos) {
        py::object verbs = py::getattr(record, KS("verb_tokens"), py::none());
        if (verbs.is_none() || py::len(verbs) == 0) continue;
        py::object verb = verbs[py::int_(0)];
        if (!py::hasattr(verb, KS("tag_")) || !py::hasattr(verb, KS("dep_"))) continue;
        std::string tag = py::cast<std::string>(verb.attr(KS("tag_"))), dep = py::cast<std::string>(verb.attr(KS("dep_")));
        if (tag == "VBZ" && position_of(verb) == 0) return true;
        if (dep != "ROOT" && (tag == "VBN" || tag == "VBD" || tag == "VBZ" || tag == "VBG"))
            return true;
    }
    return false;
}

// Whether the records may have broken a list's member into a noun and its modifiers: an object among
// several, or with a modifier that is no joining word.
bool members_may_be_split(const py::list& svos) {
    static const std::unordered_set<std::string> joining = {"and", "or", "with", "of", "the", "a", "an", "per",
                                                            "by", "for", "each", "every", "their", "its"};
    for (py::handle record : svos) {
        py::object modifiers = py::getattr(record, KS("object_modifiers"), py::none());
        if (modifiers.is_none()) continue;
        for (py::handle groups : modifiers) {
            if (!PyList_Check(groups.ptr())) continue;
            for (py::handle group : groups) {
                if (!PyList_Check(group.ptr())) continue;
                for (py::handle word : group)
                    if (PyUnicode_Check(word.ptr()) &&
                        !joining.count(py::cast<std::string>(py::str(word).attr(KS("lower"))())))
                        return true;
            }
        }
    }
    return false;
}

// The records without those whose verb is their own subject's word ("which genre has the most books",
// the tagger taking "genre" for a verb as well): a word is no verb of itself, and another record reads
// the sentence. The records themselves when none is such, or when it is the only one.
py::list without_self_verbing_records(const py::list& svos) {
    if (py::len(svos) < 2) return svos;
    py::list kept;
    for (py::handle record : svos) {
        py::object verbs = py::getattr(record, KS("verb_tokens"), py::none());
        py::object subjects = py::getattr(record, KS("subject_tokens"), py::none());
        bool self = false;
        if (!verbs.is_none() && py::len(verbs) == 1 && !subjects.is_none()) {
            const long at = position_of(verbs[py::int_(0)]);
            for (py::handle t : subjects) self = self || (at >= 0 && position_of(t) == at);
        }
        if (!self) kept.append(record);
    }
    return py::len(kept) > 0 && py::len(kept) < py::len(svos) ? kept : svos;
}

namespace {

// The databases besides the host one that the query parse tries, in its order: while this module's
// dw_get_db_connectors_plus_app_own_db is tamberl's, its list without the host connector it would build
// (this reading passes over the host database); else what the name now holds gives the list.
py::object listed_databases_besides_host(const py::object& entity, const py::object& given) {
    py::object listing = name("dw_get_db_connectors_plus_app_own_db");
    py::object tamberl = native::loaded_module("kestrum.modules.nlp.platform.tamberl");
    py::object stands_for = py::getattr(tamberl, KS("_db_connectors_besides_host_of"), py::none());
    if (!stands_for.is_none() && listing.is(stands_for))
        return tamberl.attr(KS("_db_connectors_besides_host"))(entity, given);
    return listing(entity, given);
}

}  // namespace

py::object read_attribute_lists_of_sentence(py::object svos, py::object attributes, py::object connector,
                                             py::object entity) {
    if (svos.is_none() || !PyList_Check(svos.ptr()) || py::len(svos) < 1) return svos;
    py::list records = without_self_verbing_records(py::reinterpret_borrow<py::list>(svos));
    if (!records.is(svos) && !verb_may_be_a_name(records) && !members_may_be_split(records)) return std::move(records);
    if (!verb_may_be_a_name(records) && !members_may_be_split(records)) return records.is(svos) ? svos : py::object(records);
    std::vector<std::size_t> origin;
    py::object frame = name("pd").attr(KS("DataFrame"));
    if (!attributes.is_none() && py::isinstance(attributes, frame)) {
        bool changed = false;
        records = read_named_nouns_tagged_as_verbs(records, attributes, changed);
        py::list out = read_attribute_list_spans(records, attributes, origin);
        if (changed || !out.is(records)) return std::move(out);
    }
    // The other databases the sentence may be answered from, as the query parse tries them.
    py::list given;
    given.append(connector);
    py::object listed;
    try {
        listed = listed_databases_besides_host(entity, given);
    } catch (py::error_already_set& e) {
        if (!is_ordinary_error(e)) throw;
        return records.is(svos) ? svos : py::object(records);
    }
    py::object is_local = name("_is_local_connector");
    py::object locale = py::getattr(entity, KS("nl_sentence_language"), py::none());
    for (py::handle candidate : listed) {
        if (candidate.is_none() || candidate.ptr() == connector.ptr() || truthy(is_local(candidate))) continue;
        py::object tables;
        try {
            // The schema the sentence is answered against, cached per connector.
            tables = name("grellin").attr(KS("grellin_data_model_for_answering"))(candidate, py::arg("locale") = locale);
        } catch (py::error_already_set& e) {
            if (!is_ordinary_error(e)) throw;
            continue;
        }
        bool changed = false;
        py::list read = read_named_nouns_tagged_as_verbs(records, tables[py::int_(1)], changed);
        py::list out = read_attribute_list_spans(read, tables[py::int_(1)], origin);
        if (changed || !out.is(read)) return std::move(out);
    }
    return records.is(svos) ? svos : py::object(records);
}

void bind_attribute_list_spans(py::module_& m) {
    define("read_attribute_lists_of_sentence",
           py::cpp_function(&read_attribute_lists_of_sentence, py::name("read_attribute_lists_of_sentence"),
                            py::arg("SVO_sub_sentences"), py::arg("schema_entity_attributes"),
                            py::arg("DbConnector_entity") = py::none(), py::arg("entity") = py::none(),
                            "The sentence's SVO records with the column names its lists of attributes write read as "
                            "objects of the record governing the list, over the given attributes table, else over "
                            "the first registered database whose columns they name; the records themselves when "
                            "no list needs it."));
    m.def(
        "_read_attribute_list_spans",
        [](const py::list& svos, py::handle attributes) {
            std::vector<std::size_t> origin;
            py::list out = read_attribute_list_spans(svos, attributes, origin);
            py::list kept;
            for (std::size_t i : origin) kept.append(i);
            return py::make_tuple(out, kept);
        },
        py::arg("SVO_sub_sentences"), py::arg("schema_entity_attributes"),
        "The SVO records with the column names a list of attributes writes read as objects of the record "
        "governing the list, and the positions of the given records each kept record stands for.");
}

}  // namespace kestrum::ostrin
