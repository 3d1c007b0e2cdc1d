// One sentence into its SVO sub-sentences: the cut before the first causal-modifier clause, one
// record per verb and copular clause, nested extraction of the tail. The parse is read once into a
// snapshot; the extraction core works on token positions and the tokens are fetched for the results.
#include "kestrum/native/py_bridge.hpp"
#include "kestrum/native/svo_snapshot.hpp"
#include "vinsk.hpp"
#include "kestrum/native/interned_text.hpp"

namespace kestrum::vinsk {

namespace {

thread_local bool t_details_left_out = false;

py::object as_document(const py::object& corpus) {
    if (plain_document(corpus)) return corpus;
    if (py::hasattr(corpus, KS("as_doc")) && py::hasattr(corpus, KS("start"))) return corpus.attr(KS("as_doc"))();
    return corpus;
}

py::object current_pipeline(const py::object& nlp) {
    if (!nlp.is_none()) return nlp;
    return state("nlp");
}

py::list entity_texts(const svo::ParseSnapshot& snap, const std::vector<std::vector<int>>& groups) {
    py::list out;
    for (const auto& g : groups) {
        py::list texts;
        for (int t : g) texts.append(py::str(svo::whole_entity(snap, t).text));
        out.append(texts);
    }
    return out;
}

svo::ModifierGroups so_modifiers_logged(const svo::ParseSnapshot& snap, const py::object& doc, int entity,
                                        const std::vector<int>& subjects, const std::vector<int>& objects,
                                        const std::string& type_of_element) {
    py::object entity_token = doc[py::int_(entity)];
    {
        LogRun lines(1);
        lines("");
        lines(rule(93));
        lines("type_of_element :", type_of_element, "sentence_subject_or_object:", entity_token);
        if (py::object to = lines.to())
            to(1, "my_so_compound_tokens:", svo::tokens_at(doc, svo::whole_entity(snap, entity).tokens));
    }
    svo::ModifierGroups r;
    {
        svo::LongWorkRelease release(snap);
        r = svo::so_modifiers(snap, entity, subjects, objects, type_of_element == "Obj", true);
    }
    LogRun lines(1);
    lines("");
    if (py::object to = lines.to())
        to(1, "so_modifier_adjacent_tokens for :", entity_token, "are:", svo::tokens_at(doc, r.adjacent));
    for (size_t k = 0; k < r.adjacent.size(); ++k) {
        lines("");
        if (py::object to = lines.to())
            to(1, "sub_sentence_object_modifiers_lists for :", doc[py::int_(r.adjacent[k])], "are:",
               svo::groups_at(doc, r.steps[k]));
        lines("");
    }
    lines("");
    lines("type_of_element :", type_of_element, "sentence_subject_or_object:", entity_token);
    if (py::object to = lines.to()) to(1, "sub_sentence_object_modifiers_lists:", svo::groups_at(doc, r.groups));
    if (py::object to = lines.to()) to(1, "so_modifiers determined:", svo::tokens_at(doc, r.flat));
    lines("");
    for (int t : r.flat)
        if (py::object to = lines.to())
            to(1, "--   so_modifier:", doc[py::int_(t)], snap.tokens[t].pos, snap.tokens[t].dep);
    lines(rule(93));
    lines("");
    return r;
}

// The names in apposition to a term ("billing country Brazil"), and those coordinated with them: what
// the term is said to be.
std::vector<int> appositions(const svo::ParseSnapshot& snap, int term, const std::vector<int>& subjects,
                             const std::vector<int>& objects) {
    std::vector<int> out;
    for (int kid : snap.tokens[term].rights) {
        const auto& k = snap.tokens[kid];
        if (k.dep != "appos" || svo::contains(subjects, kid) || svo::contains(objects, kid)) continue;
        if (k.pos == "PROPN" || k.pos == "NOUN" || k.pos == "NUM") {
            out.push_back(kid);
            // "the continents Asia and Europe": the names coordinated with it are said of the term too,
            // each one of the values it may hold.
            for (int c : k.rights) {
                const auto& conj = snap.tokens[c];
                if (conj.dep == "conj" && conj.pos == k.pos && !svo::contains(subjects, c) && !svo::contains(objects, c))
                    out.push_back(c);
            }
        }
    }
    return out;
}

// The participles before a term that say what it is ("paid" in "the paid invoices"): adjectives the
// tagger read as verbs.
std::vector<int> participles(const svo::ParseSnapshot& snap, int term) {
    std::vector<int> out;
    for (int kid : snap.tokens[term].lefts)
        if (snap.tokens[kid].dep == "amod" && snap.tokens[kid].pos == "VERB") out.push_back(kid);
    return out;
}

py::tuple compose(const svo::ParseSnapshot& snap, const py::object& doc, const py::object& sentence_corpus,
                  const py::object& root_corpus, const py::object& sub_sentence_type, const py::object& subjects,
                  const py::object& verb, const py::object& objects, const std::vector<int>& complement = {},
                  const KnownSnapshots& known = {}) {
    std::vector<int> subs = svo::token_positions(subjects);
    std::vector<int> objs = svo::token_positions(objects);
    const bool has_verb = !verb.is_none();  // none: a question without a verb, its verb implied
    std::vector<int> verb_mods;
    if (has_verb) {
        int v = svo::token_position(verb);
        svo::LongWorkRelease release(snap);
        verb_mods = svo::verb_modifiers(snap, v, subs, objs);
    }
    // A copular clause's noun complement ("whose city is Paris") is what its subject is said to be.
    for (int c : complement)
        if (!svo::contains(verb_mods, c)) verb_mods.push_back(c);
    py::list subject_modifiers, object_modifiers, subject_texts, object_texts;
    for (int s : subs) {
        svo::ModifierGroups g = so_modifiers_logged(snap, doc, s, subs, subs, "Obj");
        subject_modifiers.append(entity_texts(snap, g.groups));
    }
    for (size_t k = 0; k < objs.size(); ++k) {
        svo::ModifierGroups g = so_modifiers_logged(snap, doc, objs[k], subs, objs, "Obj");
        std::vector<int> named = appositions(snap, objs[k], subs, objs);
        if (!named.empty()) g.groups.push_back(named);
        std::vector<int> said = participles(snap, objs[k]);
        if (!said.empty()) g.groups.push_back(said);
        if (k + 1 == objs.size() && g.groups.empty() && !verb_mods.empty()) g.groups.push_back(verb_mods);
        object_modifiers.append(entity_texts(snap, g.groups));
    }
    for (int s : subs) subject_texts.append(py::str(svo::whole_entity(snap, s).text));
    for (int o : objs) object_texts.append(py::str(svo::whole_entity(snap, o).text));
    py::dict fields;
    fields["nl_sentence_text"] = corpus_text(sentence_corpus, known);
    fields["nl_sub_sentence_text"] = corpus_text(root_corpus, known);
    fields["type"] = sub_sentence_type;
    fields["subject_tokens"] = subjects;
    fields["subjects"] = subject_texts;
    py::list verb_tokens, verbs;
    if (has_verb) verb_tokens.append(verb);
    verbs.append(has_verb ? py::object(verb.attr(KS("text"))) : py::object(py::str("")));
    fields["verb_tokens"] = verb_tokens;
    fields["verbs"] = verbs;
    fields["object_tokens"] = objects;
    fields["objects"] = object_texts;
    fields["subject_modifiers"] = subject_modifiers;
    fields["object_modifiers"] = object_modifiers;
    py::object record = make_record(fields);
    LogRun lines(1);
    lines("");
    lines("SVO_sub_sentence_structure:", record);
    if (py::object to = lines.to())
        to(1, "verb_modifiers for verb: <" + std::string(has_verb ? py::str(verb.attr(KS("text"))) : py::str("")) + "> are:",
           svo::tokens_at(doc, verb_mods));
    return py::make_tuple(record, py::str(""));
}

// The noun complements of a copular verb ("is" in "whose city is Paris"): the nouns, names and numbers
// it has as attr, none of them one of its subjects.
std::vector<int> copular_complement(const svo::ParseSnapshot& snap, int verb, const std::vector<int>& subjects) {
    std::vector<int> out;
    const auto& v = snap.tokens[verb];
    auto names_a_thing = [&](int t) {
        const auto& k = snap.tokens[t];
        return (k.pos == "NOUN" || k.pos == "PROPN" || k.pos == "NUM") && !svo::contains(subjects, t);
    };
    // Labels where the complement heads the clause and the verb hangs from it as "cop".
    if (v.dep == "cop") {
        if (v.head != verb && names_a_thing(v.head)) out.push_back(v.head);
        return out;
    }
    for (const auto* side : {&v.lefts, &v.rights})
        for (int kid : *side) {
            if (snap.tokens[kid].dep == "attr" && names_a_thing(kid)) out.push_back(kid);
        }
    return out;
}

// The objects of a sentence without a verb whose root is a noun phrase ("how many customers per
// country", "total sales by region"): the phrase asks for what it names, as the same phrase after an
// imperative verb would ("show how many customers per country"). Its head is the first object, the
// nouns that its prepositions govern follow in sentence order. No objects for any other root.
std::vector<int> verbless_objects(const svo::ParseSnapshot& snap) {
    std::vector<int> objects;
    int root = -1;
    for (int i = 0; i < snap.size(); ++i)
        if (snap.tokens[i].head == i && !snap.tokens[i].is_punct) {
            root = i;
            break;
        }
    if (root < 0) return objects;
    // An existential clause ("how many customers are there"): a root auxiliary with no complement
    // of its own asks for its nominal subject, which is read as the root of the phrase.
    // With "there" the clause says only that its subject exists, and its prepositional phrases say
    // for what ("how many drivers are there for every carrier"): their nouns are objects too.
    int existential = -1;
    if (snap.tokens[root].pos == "AUX") {
        int subject = -1;
        bool complement = false, there = false;
        for (const auto* side : {&snap.tokens[root].lefts, &snap.tokens[root].rights})
            for (int child : *side) {
                const auto& t = snap.tokens[child];
                there = there || ((t.dep == "expl" || t.dep == "advmod") && (t.text == "there" || t.text == "There"));
            }
        for (int child : snap.tokens[root].rights) {
            const auto& dep = snap.tokens[child].dep;
            complement = complement || snap.tokens[child].object_dep || dep == "acomp" || dep == "xcomp" ||
                         (dep == "prep" && !there) || dep == "ccomp";
        }
        if (there) existential = root;
        for (int child : snap.tokens[root].lefts)
            if (snap.tokens[child].subject_dep &&
                (snap.tokens[child].pos == "NOUN" || snap.tokens[child].pos == "PROPN"))
                subject = child;
        // "what is the largest warehouse": a question word and the noun it asks for, both complements of
        // the auxiliary, with no subject: the noun is the phrase asked for.
        if (subject < 0) {
            int asked = -1, noun = -1;
            bool other = false;
            for (int child : snap.tokens[root].lefts)
                if (snap.tokens[child].dep == "attr" && snap.tokens[child].tag == "WP") asked = child;
            for (int child : snap.tokens[root].rights) {
                const auto& t = snap.tokens[child];
                if (t.is_punct) continue;
                if (t.dep == "attr" && (t.pos == "NOUN" || t.pos == "PROPN") && noun < 0) noun = child;
                else other = true;
            }
            if (asked >= 0 && noun >= 0 && !other) {
                subject = noun;
                complement = false;
            }
        }
        if (subject < 0 || complement) return objects;
        root = subject;
    }
    const auto& head = snap.tokens[root];
    if (!svo::contains(svo::objects_pos(), head.pos) && head.pos != "NOUN" && head.pos != "PROPN") return objects;
    objects.push_back(root);
    // A noun coordinated with an object is an object too ("drivers with their hire date and birth
    // date"): it follows its head's chain of conjuncts.
    auto coordinated_with_object = [&](int i) {
        int at = i, steps = 0;
        while (snap.tokens[at].dep == "conj" && snap.tokens[at].head != at && steps++ < snap.size())
            at = snap.tokens[at].head;
        return at != i && (snap.tokens[at].object_dep || at == root) &&
               (snap.tokens[i].pos == "NOUN" || snap.tokens[i].pos == "PROPN");
    };
    for (int i = 0; i < snap.size(); ++i) {
        // A noun coordinated with an object or set beside it ("average cost and average weight", "total
        // cost, number of orders") is asked for too, as after a verb.
        const auto& t = snap.tokens[i];
        bool coordinated = (t.dep == "conj" || t.dep == "appos") && t.pos == "NOUN" && t.head != i &&
                           svo::contains(objects, t.head);
        // A name owning an object ("Ana Costa's appointments"), as "the appointments of Ana Costa".
        coordinated = coordinated || (t.dep == "poss" && t.pos == "PROPN" && t.head != i && svo::contains(objects, t.head));
        if (i == root || !(t.object_dep || coordinated || coordinated_with_object(i))) continue;
        int up = i, steps = 0;
        while (up != root && up != existential && snap.tokens[up].head != up && steps++ < snap.size())
            up = snap.tokens[up].head;
        if (up == root || (up == existential && existential >= 0)) objects.push_back(i);
    }
    return objects;
}

// "what is the budget of Apollo", "what are the names of all projects": a question word asking, as the
// copular verb's attribute, for the noun the verb has as its subject after it. The noun phrase is asked
// for as it would be without the verb: its head, then the nouns within it in sentence order. Empty for
// any other clause, and for a phrase of one noun (read as the copular clause it is).
std::vector<int> asked_noun_phrase(const svo::ParseSnapshot& snap, int verb, const std::vector<int>& terms) {
    std::vector<int> objects;
    if (terms.size() != 1 || terms[0] <= verb) return objects;
    const int head = terms[0];
    if (snap.tokens[head].pos != "NOUN" && snap.tokens[head].pos != "PROPN") return objects;
    bool asked = false;
    for (int kid : snap.tokens[verb].lefts)
        asked = asked || (snap.tokens[kid].tag == "WP" && (snap.tokens[kid].dep == "attr" || snap.tokens[kid].dep == "nsubj"));
    if (!asked) return objects;
    objects.push_back(head);
    for (int i = head + 1; i < snap.size(); ++i) {
        const auto& t = snap.tokens[i];
        if (!t.object_dep || (t.pos != "NOUN" && t.pos != "PROPN")) continue;
        // A noun within the phrase ("of departments located in Berlin"), as in a phrase without a verb.
        int up = i, steps = 0;
        while (up != head && snap.tokens[up].head != up && steps++ < snap.size()) up = snap.tokens[up].head;
        if (up == head) objects.push_back(i);
    }
    return objects.size() > 1 ? objects : std::vector<int>{};
}

py::object convert_tokens_into_corpus(const py::object& nlp, const py::object& tokens_list) {
    std::string text;
    for (py::handle t : tokens_list) text += std::string(py::str(t.attr(KS("text")))) + " ";
    return keep_names_whole(nlp, nlp(py::str(text)));
}

// `tail_read_for_its_text`: the caller reads of the tail only its text and length, so an empty tail
// is the tokenizer's empty document (the pipeline's components add nothing to an empty text).
// `parsed`, when given, receives the sentence's document and its snapshot.
py::tuple cut_sentence(const py::object& sentence_corpus, const py::object& nlp_arg,
                       bool tail_read_for_its_text = false,
                       std::pair<py::object, svo::ParseSnapshot>* parsed = nullptr) {
    py::object nlp = current_pipeline(nlp_arg);
    py::object doc = as_document(sentence_corpus);
    svo::ParseSnapshot snap = svo::snapshot_document(doc);
    int cut;
    {
        svo::LongWorkRelease release(snap);
        cut = svo::cut_index(snap);
    }
    std::optional<std::pair<py::object, py::object>> parts;
    if (cut < snap.size()) parts = parse_cut_parts(nlp, joined_token_texts(snap, 0, cut), joined_token_texts(snap, cut, snap.size()));
    py::object root = keep_names_whole(nlp, parts ? parts->first : parse_token_texts(nlp, joined_token_texts(snap, 0, cut)));
    // A plural noun cut from its clause that the tagger, reading it alone, takes for a verb's third
    // person ("invoices" of "invoices that are not paid", "tracks" of "tracks that are not rock"): read
    // again after an article, as the noun it is in the whole sentence.
    if (cut > 0 && cut < snap.size() && (snap.tokens[0].tag == "NNS" || snap.tokens[0].tag == "NNPS")) {
        bool verbless = true;
        for (int i = 0; i < cut && verbless; ++i) verbless = snap.tokens[i].pos != "VERB" && snap.tokens[i].pos != "AUX";
        if (verbless && py::len(root) > 0 && py::str(root[py::int_(0)].attr(KS("tag_"))).equal(py::str("VBZ")))
            root = keep_names_whole(nlp, nlp(py::str("the " + joined_token_texts(snap, 0, cut))));
    }
    // "Explain birth year and citizenship of singers.": an imperative "explain" whose noun phrase comes
    // without its article may be read with no direct object at all (the noun taken for an adverbial or
    // the subject of a clause). Read again with the article, and kept so when that reading gives the
    // verb its direct object.
    if (py::len(root) > 2) {
        py::object verb = root[py::int_(0)], next = root[py::int_(1)];
        auto has_object = [](py::handle v) {
            for (py::handle child : v.attr(KS("children")))
                if (py::str(child.attr(KS("dep_"))).equal(py::str("dobj"))) return true;
            return false;
        };
        const std::string next_tag = py::str(next.attr(KS("tag_"))).cast<std::string>();
        if (py::str(verb.attr(KS("lower_"))).equal(py::str("explain")) && py::str(verb.attr(KS("dep_"))).equal(py::str("ROOT")) &&
            !has_object(verb) && next_tag != "DT" && next_tag != "PDT" && next_tag != "PRP$" && next_tag != "PRP" &&
            next_tag != "WP" && next_tag != "WDT" && next_tag != "WRB" && next_tag != "CD") {
            std::string rest;
            for (long k = 1; k < long(py::len(root)); ++k) {
                py::object t = root[py::int_(k)];
                rest += std::string(py::str(t.attr(KS("text")))) + std::string(py::str(t.attr(KS("whitespace_"))));
            }
            py::object again = keep_names_whole(nlp, nlp(py::str(std::string(py::str(verb.attr(KS("text")))) + " the " + rest)));
            if (py::len(again) > 0 && has_object(again[py::int_(0)])) root = again;
        }
    }
    py::object tail = cut >= snap.size() && tail_read_for_its_text && py::hasattr(nlp, KS("make_doc"))
                          ? nlp.attr(KS("make_doc"))(py::str(""))
                          : keep_names_whole(nlp, parts ? parts->second : nlp(py::str(joined_token_texts(snap, cut, snap.size()))));
    {
        LogRun lines(1);
        lines("");
        lines(rule(93));
        if (py::object to = lines.to()) to(1, "Original sentence is:", doc.attr(KS("text")));
        if (py::object to = lines.to()) to(1, "Root sentence is now:", root.attr(KS("text")));
        lines(rule(93));
        if (py::object to = lines.to()) to(1, "sub_sentence_corpus:", tail.attr(KS("text")));
        lines(rule(93));
        lines("");
    }
    if (parsed) *parsed = {doc, std::move(snap)};
    return py::make_tuple(root, tail);
}

py::tuple transform(const py::object& nlp, py::object structures, py::object structure_text,
                    const py::object& sentence_corpus, const py::object& sub_sentence_type,
                    const py::object& sentence_separator, long long included, py::object doc_as_html,
                    bool display_dependencies, bool identify_token_entities, bool show_cm_doc_as_html) {
    std::pair<py::object, svo::ParseSnapshot> sentence_parse;
    py::tuple parts = cut_sentence(sentence_corpus, nlp, true, &sentence_parse);
    py::object root = parts[0], tail = parts[1];
    svo::ParseSnapshot snap = svo::snapshot_document(root);
    KnownSnapshots known;
    if (native::switch_on(PyModule_GetDict(self_module().ptr()), KS("_extraction_snapshots_shared").ptr(), true)) {
        known.docs.emplace_back(sentence_parse.first.ptr(), &sentence_parse.second);
        known.docs.emplace_back(svo::document_of(root).ptr(), &snap);
        known.texts = native::switch_on(PyModule_GetDict(self_module().ptr()), KS("_corpus_texts_direct").ptr(), true);
    }
    svo::SvoFindings f;
    std::vector<std::pair<int, std::vector<int>>> copular;
    {
        svo::LongWorkRelease release(snap);
        f = svo::find_svos(snap);
        copular = svo::find_copular_clauses(snap, f.verbs);
    }
    py::list svos;
    for (const auto& item : f.items) {
        std::vector<std::string> st, ot;
        for (int s : item.subjects) st.push_back(svo::whole_entity(snap, s).text);
        for (int o : item.objects) ot.push_back(svo::whole_entity(snap, o).text);
        if (st.empty()) st.emplace_back();
        if (ot.empty()) ot.emplace_back();
        for (const auto& s : st)
            for (const auto& o : ot) svos.append(py::make_tuple(s, snap.tokens[item.verb].text, o));
    }
    py::list subjects = svo::tokens_at(root, f.subjects);
    py::list verbs = svo::tokens_at(root, f.verbs);
    py::list objects = svo::tokens_at(root, f.objects);
    std::string html = py::str(doc_as_html);
    const bool details = parse_details_written();
    if (display_dependencies && details) html += dependency_block(sentence_corpus, root, known);
    state("show_sentence_SVO_and_predicate")(corpus_text(root, known), svos, subjects, verbs, objects);
    if (identify_token_entities && details) {
        html += tokens_table_html(nlp, root, subjects, verbs, objects, known) + "<hr>";
    }
    if (details) html += semantic_context_block(root) + "<hr>";
    log(1, "The sentence has these sub_sentence_verbs: ", verbs);

    py::object sentence = sentence_corpus;
    const std::string type_word = py::str(sub_sentence_type);
    // A root without a verb or copular clause that is a noun phrase gives one record with the verb
    // implied (no verb token, the empty verb text), answered as a query.
    std::vector<int> implied_objects;
    if (f.verbs.empty() && copular.empty()) implied_objects = verbless_objects(snap);
    const size_t records = implied_objects.empty() ? f.verbs.size() : 1;
    const bool retokenize_when_read =
        native::switch_on(PyModule_GetDict(self_module().ptr()), KS("_retokenized_sentence_when_read").ptr(), true);
    if (!implied_objects.empty()) {
        subjects = svo::tokens_at(root, f.subjects);
        objects = svo::tokens_at(root, implied_objects);
        log(1, "The sentence has no verb; its noun phrase is read as the objects of an implied verb:", objects);
    }
    for (size_t k = 0; k < records; ++k) {
        py::object verb = implied_objects.empty() ? py::object(verbs[k]) : py::object(py::none());
        std::string label = type_word + "_" + std::to_string(included) + "." + std::to_string(k + 1);
        py::tuple made = compose(snap, root, sentence, root, py::str(label), subjects, verb, objects, {}, known);
        structures.attr(KS("append"))(made[0]);
        {
            LogRun lines(1);
            lines("");
            lines(rule(64));
            lines("sub_sentences_included:", included, "sentence_sequence: ", k + 1, "sub_sentence_verbs: ", verbs,
                  "sub_sentence_verb: ", verb);
            lines("SVO_sub_sentence_structure identified : ");
            lines(made[0]);
            lines(rule(64));
            lines("");
            lines("root_sub_sentence_corpus :", root);
            lines("sub_sentences_included :", included);
            lines(rule(64));
        }
        // Only the text of this re-parse is read: the tokenizer alone gives it. Only the next record and the
        // copular clauses' records read it: none follows the last record of a sentence without copular
        // clauses, and nothing is made then.
        if (k + 1 < records || !copular.empty() || !retokenize_when_read) {
            std::string text;
            for (py::handle t : sentence) text += std::string(py::str(t.attr(KS("text")))) + " ";
            sentence = nlp.attr(KS("make_doc"))(py::str(text));
        }
        if (py::len(tail) > 0) {
            ++included;
            py::tuple nested = transform(nlp, structures, structure_text, tail, py::str("Sub Sent"),
                                         sentence_separator, included, py::str(""), true, true, true);
            structures = nested[0];
            structure_text = nested[3];
            included = py::cast<long long>(nested[4]);
            if (show_cm_doc_as_html) html += std::string(py::str(nested[2]));
        }
    }
    for (size_t j = 0; j < copular.size(); ++j) {
        std::string label = type_word + "_" + std::to_string(included) + "." + std::to_string(records + j + 1);
        std::vector<int> complement = copular_complement(snap, copular[j].first, copular[j].second);
        // "who is the oldest driver", "what is the largest warehouse": a question word as the subject asks
        // for the complement, which is then the clause's term (no value of the question word); so does a
        // copular clause whose question word the parser left out of its subjects.
        bool asked = !complement.empty();
        for (int t : copular[j].second) asked = asked && snap.tokens[t].tag == "WP";
        std::vector<int> cop_terms = asked ? complement : copular[j].second;
        if (asked) complement.clear();
        // "whose birth year is 1948 or 1949", "whose format is CD or DVD": the values coordinated with
        // the complement are said of the subject as well, each one of the values it may hold.
        for (size_t c = 0; c < complement.size(); ++c)
            for (int kid : snap.tokens[complement[c]].rights) {
                const auto& k = snap.tokens[kid];
                if (k.dep == "conj" && k.pos == snap.tokens[complement[c]].pos && !svo::contains(complement, kid) &&
                    !svo::contains(copular[j].second, kid))
                    complement.push_back(kid);
            }
        std::vector<int> phrase = asked ? std::vector<int>{} : asked_noun_phrase(snap, copular[j].first, cop_terms);
        if (!phrase.empty()) {
            log(1, "The question asks for a noun phrase; it is read as the objects of an implied verb:",
                svo::tokens_at(root, phrase));
            py::tuple made = compose(snap, root, sentence, root, py::str(label), py::list(), py::none(),
                                     svo::tokens_at(root, phrase), {}, known);
            structures.attr(KS("append"))(made[0]);
            continue;
        }
        py::list cop_subjects = svo::tokens_at(root, cop_terms);
        py::object cop_verb = root[py::int_(copular[j].first)];
        py::tuple made = compose(snap, root, sentence, root, py::str(label), cop_subjects, cop_verb, cop_subjects,
                                 complement, known);
        structures.attr(KS("append"))(made[0]);
    }
    return py::make_tuple(structures, svos, py::str(html), structure_text, included);
}

}  // namespace

bool parse_details_written() { return !t_details_left_out; }

DetailsLeftOut::DetailsLeftOut(bool leave_out) : before_(t_details_left_out) { t_details_left_out = leave_out; }

DetailsLeftOut::~DetailsLeftOut() { t_details_left_out = before_; }

bool plain_document(const py::handle& corpus) {
    static PyObject* const doc_type = [] {
        py::object type = imported("spacy.tokens").attr(KS("Doc"));
        auto* t = reinterpret_cast<PyTypeObject*>(type.ptr());
        if (!PyType_Check(type.ptr()) || t->tp_dictoffset != 0) return static_cast<PyObject*>(nullptr);
        for (const char* name : {"start", "end", "start_char", "as_doc"})
            if (py::hasattr(type, name)) return static_cast<PyObject*>(nullptr);
        return type.release().ptr();
    }();
    if (doc_type == nullptr || Py_TYPE(corpus.ptr()) != reinterpret_cast<PyTypeObject*>(doc_type)) return false;
    return native::switch_on(PyModule_GetDict(self_module().ptr()), KS("_document_bounds_direct").ptr(), true);
}

py::object corpus_text(const py::handle& corpus, const KnownSnapshots& known) {
    if (known.texts && !known.docs.empty()) {
        // The classes spaCy loaded with; their text properties cannot be replaced on them.
        static PyObject* const doc_type = py::object(imported("spacy.tokens").attr(KS("Doc"))).release().ptr();
        static PyObject* const span_type = py::object(imported("spacy.tokens").attr(KS("Span"))).release().ptr();
        PyTypeObject* type = Py_TYPE(corpus.ptr());
        py::object doc;
        int start = 0, end = -1;
        if (type == reinterpret_cast<PyTypeObject*>(doc_type)) {
            doc = py::reinterpret_borrow<py::object>(corpus);
        } else if (type == reinterpret_cast<PyTypeObject*>(span_type)) {
            doc = corpus.attr(KS("doc"));
            start = py::cast<int>(corpus.attr(KS("start")));
            end = py::cast<int>(corpus.attr(KS("end")));
        }
        const svo::ParseSnapshot* snap = doc ? known.find(doc) : nullptr;
        const Py_ssize_t length = snap ? PyObject_Length(doc.ptr()) : -1;
        if (length < 0) PyErr_Clear();
        if (snap && length == snap->size()) {
            if (end < 0) end = snap->size();
            if (0 <= start && start <= end && end <= snap->size()) {
                std::string text;
                for (int i = start; i < end; ++i) {
                    const svo::TokenSnapshot& t = snap->tokens[static_cast<size_t>(i)];
                    text += t.text;
                    if (t.space && (i + 1 < end || type != reinterpret_cast<PyTypeObject*>(span_type))) text += ' ';
                }
                return py::str(text);
            }
        }
    }
    return corpus.attr(KS("text"));
}

std::string joined_token_texts(const svo::ParseSnapshot& snap, int from, int to) {
    std::string text;
    for (int i = from; i < to; ++i) {
        text += snap.tokens[i].text;
        text += ' ';
    }
    return text;
}

void bind_extraction(py::module_& m) {
    // False has the dependency diagrams and the tokens table take their own snapshots of the sentence and
    // its root (those the extraction took are checked against them).
    m.attr(KS("_extraction_snapshots_shared")) = true;
    // False reads the texts of the sentence and its root from the documents (those written from their
    // shared snapshots are checked against them).
    m.attr(KS("_corpus_texts_direct")) = true;
    // False looks for a document's span attributes (start, end, start_char, as_doc) as for any corpus.
    m.attr(KS("_document_bounds_direct")) = true;
    // False has every log line of a run decided by itself (those dropped with their run's first are
    // checked against it).
    m.attr(KS("_log_runs_direct")) = true;
    // False tokenizes the sentence's text again after every record (the records made when only a later one
    // reads it are checked against them).
    m.attr(KS("_retokenized_sentence_when_read")) = true;
    m.def("convert_tokens_into_corpus", &convert_tokens_into_corpus, py::arg("nlp"), py::arg("tokens_list"),
          "A new document parsed from the tokens' texts, each followed by one blank.");
    m.def(
        "SVO_sub_sentence_corpus_without_next_sub_sentences",
        [](const py::object& sentence_corpus, const py::object& nlp) { return cut_sentence(sentence_corpus, nlp); },
        py::arg("sentence_corpus"), py::arg("nlp") = py::none(),
          "(root, tail): the sentence cut before its first causal-modifier clause, both parsed again.");
    m.def("transform_sentence_corpus_into_SVO_structure", &transform, py::arg("nlp"),
          py::arg("SVO_sub_sentences_structures"), py::arg("SVO_structure_text"), py::arg("sentence_corpus"),
          py::arg("sub_sentence_type"), py::arg("sentence_separator"), py::arg("sub_sentences_included"),
          py::arg("doc_as_html"), py::arg("display_dependencies") = true, py::arg("identify_token_entities") = true,
          py::arg("show_cm_doc_as_html") = true,
          "(records, SVOs, HTML, SVO_structure_text, sub_sentences_included) of one parsed sentence.");
    m.def(
        "compose_SVO_sub_sentence_structure",
        [](const py::object& sentence_corpus, const py::object& root, const py::object& type, const py::object& subs,
           const py::object& verb, const py::object& objs) {
            py::object doc = svo::document_of(verb);
            svo::ParseSnapshot snap = svo::snapshot_document(doc);
            return compose(snap, doc, sentence_corpus, root, type, subs, verb, objs);
        },
        py::arg("sentence_corpus"), py::arg("root_sub_sentence_corpus"), py::arg("sub_sentence_type"),
        py::arg("sub_sentence_subjects"), py::arg("sub_sentence_verb"), py::arg("sub_sentence_objects"),
        "(record, '') of one subject-verb-object finding.");
    m.def(
        "compose_body_of_SO_modifiers",
        [](const py::object& entity, const py::object& subs, const py::object& objs, const std::string& type) {
            py::object doc = svo::document_of(entity);
            svo::ParseSnapshot snap = svo::snapshot_document(doc);
            svo::ModifierGroups g = so_modifiers_logged(snap, doc, svo::token_position(entity),
                                                        svo::token_positions(subs), svo::token_positions(objs), type);
            return py::make_tuple(svo::tokens_at(doc, g.flat), svo::groups_at(doc, g.groups));
        },
        py::arg("sentence_subject_or_object"), py::arg("sub_sentence_subjects"), py::arg("sub_sentence_objects"),
        py::arg("type_of_element") = "Subj", "(modifiers, modifier groups) of one subject or object token.");
}

}  // namespace kestrum::vinsk
