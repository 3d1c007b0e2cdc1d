"""A plain-Python form of the query parse driver and of the SVO to SRO conversion (term walks, order,
group and aggregate checks), calling the same module steps as the native driver. Used by
bench_query_driver.py as the reference it measures the native driver against."""
from __future__ import annotations

import copy


def _kw(ostrin, locale, text, types, synonyms, threshold=None):
    kw = dict(include_keyword_types=list(types), synonyms_df=synonyms)
    if threshold is not None:
        kw["match_probability_threshold"] = threshold
    return ostrin.identify_keywords(locale, text, **kw)


def _blank(value):
    return isinstance(value, str) and value in ("", " ")


def _fresh(value):
    return [_fresh(v) for v in value] if isinstance(value, list) else value


def own_copy(svo):
    c = svo.my_copy()
    c.subjects, c.objects = list(svo.subjects), list(svo.objects)
    c.subject_modifiers, c.object_modifiers = _fresh(svo.subject_modifiers), _fresh(svo.object_modifiers)
    return c


def convert(ostrin, parser, svos, subjects_given, objects_given, relations_given, attributes_given, synonyms,
            relation_sequence, locale, sentence_text, command_type, action, specifics, level, connector,
            avoid_cartesian_products=False, enforce=True, applies=None, consider=True):
    st = dict(subjects=subjects_given, objects=objects_given, relations=relations_given,
              attributes=attributes_given, seq=relation_sequence)
    create = action != "perform"
    result = []
    explicit = applies == "group"
    for svo in svos:
        for verb in svo.verbs:
            for piece in _kw(ostrin, locale, verb, ["group_type"], synonyms)[0].split(" "):
                if ostrin.best_text_match(piece, parser.group_verbs, 80)[2] >= 80:
                    explicit = True
        if explicit:
            break
    last_subject = last_object = None
    unique = ostrin.dw_unique_list

    def resolve(svo, subject_name, verb_name, phrase, kind, pos, start_objects, det, semantic=None):
        kw = dict(locale=locale, determine_attributes_from_classification=det,
                  enforce_schema_relations_among_entity_types=enforce, DbConnector_entity=connector)
        if semantic is not None:
            kw["use_semantic_matching"] = semantic
        r = parser.determine_and_append_sentence_SO_as_entity_type_or_attribute_in_schema(
            subject_name, verb_name, phrase, kind, svo, parser.SO_entity_sequence, pos, st["seq"],
            parser.schema_attribute_sequence, st["subjects"], start_objects, st["relations"], st["attributes"],
            parser.schema_entity_types, parser.schema_relations, parser.schema_entity_attributes, synonyms, **kw)
        st["subjects"], st["objects"], st["relations"], st["attributes"], st["seq"], found = r
        return found

    def attach(last, entity_types, group):
        if isinstance(last, ostrin.schema_entity_type_class):
            for e in entity_types:
                if e == last:
                    e.schema_entity_type_modifiers.append(group)
                    break
        elif isinstance(last, ostrin.schema_attribute_class):
            for e in st["attributes"]:
                if e == last:
                    e.schema_attribute_modifiers.append(group)

    def record(text):
        return ostrin.SRO_sentence_schema_class(
            nl_sentence_text=text, sentence_action_to_execute=action, sentence_action_specifics=specifics,
            sentence_executable_command_type=command_type, sentence_schema_subjects=[st["subjects"]],
            sentence_schema_relations=[st["relations"]], sentence_schema_objects=[st["objects"]],
            sentence_schema_attributes=[st["attributes"]],
            sentence_schema_unmatched_svo_terms=[parser.sentence_schema_unmatched_svo_terms],
            sentence_schema_modifier_consumed_svo_terms=[parser.sentence_schema_modifier_consumed_svo_terms],
            sentence_schema_orders=[parser.sentence_schema_orders], sentence_schema_groups=[parser.sentence_schema_groups],
            sentence_executable_command=" ", sentence_executable_command_any_clause_labels=[],
            sentence_db_connector_entities=[None if connector is None else connector.eid])

    def dedupe():
        st["subjects"], st["objects"], st["attributes"] = unique(st["subjects"]), unique(st["objects"]), unique(st["attributes"])
        st["relations"] = ostrin.keep_one_relation_per_entity_pair(unique(st["relations"]))

    for row, svo in enumerate(svos):
        antecedent = last_object if last_object is not None else last_subject
        original_count = len(svo.objects)
        subject_name = object_name = " "
        verb_name = " "
        if svo.verb_tokens:
            lemma = str(svo.verb_tokens[0].lemma_).lower()
            verb_name = lemma or " "
        start_objects = st["objects"] if level == "by sentence" else []
        subject_added = None
        det = False if action == "goal_seeking" else ostrin.dw_obtain_config().getboolean(
            "nlp", "determine_attributes_from_classification", fallback=True)
        last_subject = None
        i = 0
        while i < len(svo.subjects):
            if subject_added is not None and isinstance(subject_added, ostrin.schema_subject_entity_type_class):
                subject_name = subject_added.schema_entity_type_name
            term = svo.subjects[i]
            words = term.split()
            subject_added, resolved = None, False
            if action == "perform" and row == 0:
                for e in st["subjects"]:
                    e.schema_entity_type_modifiers.append(words)
                resolved = True
            else:
                while words:
                    subject_added = resolve(svo, subject_name, verb_name, " ".join(words), "Subject", i, start_objects, det)
                    if subject_added is not None:
                        all_words = term.split()
                        svo.subjects[i] = " ".join(all_words[:len(words)])
                        if len(all_words) > len(words):
                            svo.subjects.append(" ".join(all_words[len(words):]))
                        words, last_subject, resolved = [], subject_added, True
                    elif consider and last_subject is not None:
                        if term not in parser.sentence_schema_modifier_consumed_svo_terms:
                            parser.sentence_schema_modifier_consumed_svo_terms.append(term)
                        attach(last_subject, st["subjects"], words)
                        resolved = True
                    words = words[:-1]
            if not resolved and not ostrin.is_structural_keyword_term(locale, term, synonyms):
                parser.sentence_schema_unmatched_svo_terms.append(term)
            i += 1
        last_object = None
        i = 0
        while i < len(svo.objects):
            if subject_added is not None and isinstance(subject_added, ostrin.schema_subject_entity_type_class):
                subject_name = subject_added.schema_entity_type_name
            term = svo.objects[i]
            token = svo.object_tokens[i] if len(svo.object_tokens) > i else None
            pos = token.pos_ if token is not None else ""
            if row > 0 and antecedent is not None and pos == "PRON" and term in svo.subjects:
                groups = svo.object_modifiers[i] if len(svo.object_modifiers) > i else []
                target = (antecedent.schema_attribute_modifiers if isinstance(antecedent, ostrin.schema_attribute_class)
                          else antecedent.schema_entity_type_modifiers)
                target.extend(list(g) for g in groups if g)
                i += 1
                continue
            object_added, resolved = None, False
            words = term.split()
            if action == "perform" and row == 0:
                for e in st["objects"]:
                    e.schema_entity_type_modifiers.append(words)
                resolved = True
            else:
                for semantic in ([False, True] if len(words) >= 2 else [True]):
                    words, object_added, recorded = term.split(), None, None
                    while words:
                        phrase = " ".join(words)
                        if action == "chart":
                            k, non = _kw(ostrin, locale, phrase, ["chart_type"], synonyms, 100)
                            if not _blank(k) and not non:
                                words, resolved = words[:-1], True
                                continue
                        object_added = resolve(svo, subject_name, verb_name, phrase, "Object", i, start_objects, det, semantic)
                        if object_added is not None:
                            all_words = term.split()
                            svo.objects[i] = " ".join(all_words[:len(words)])
                            if len(all_words) > len(words):
                                svo.objects.append(" ".join(all_words[len(words):]))
                            words, last_object, resolved = [], object_added, True
                        elif semantic and consider and last_object is not None:
                            if term not in parser.sentence_schema_modifier_consumed_svo_terms:
                                parser.sentence_schema_modifier_consumed_svo_terms.append(term)
                            if not (recorded is not None and words == recorded[:len(words)]):
                                recorded, to_record = list(words), words
                                if len(words) > 1:
                                    p = " ".join(words)
                                    if _blank(_kw(ostrin, locale, p, ["object_modifier", "comparison_operand",
                                                                     "conjunction_operand", "order_type"], synonyms, 90)[0]):
                                        to_record = [p]
                                attach(last_object, st["objects"], to_record)
                            resolved = True
                        words = words[:-1]
                    if object_added is not None:
                        break
            if not resolved and not ostrin.is_structural_keyword_term(locale, term, synonyms):
                parser.sentence_schema_unmatched_svo_terms.append(term)
            # order, group and aggregate checks
            orders, groups = parser.sentence_schema_orders, parser.sentence_schema_groups
            verb_kw = _kw(ostrin, locale, verb_name, ["order_type", "group_type"], synonyms)[0]
            for piece in verb_kw.split(" "):
                if ostrin.best_text_match(piece, parser.order_verbs, match_probability_threshold=80)[0] and object_added is not None:
                    orders.append(object_added)
            if applies == "order" and row == 0 and object_added is not None and object_added not in orders:
                orders.append(object_added)
            for piece in verb_kw.split(" "):
                if (ostrin.best_text_match(piece, parser.group_verbs, match_probability_threshold=80)[0]
                        and object_added is not None and i < original_count):
                    groups.append(object_added)
            if applies == "group" and row == 0 and object_added is not None and i < original_count and object_added not in groups:
                groups.append(object_added)
            for element in list(st["attributes"]):
                if element in orders:
                    continue
                if any(not _blank(_kw(ostrin, locale, str(w).lower(), ["order_type"], synonyms, 100)[0])
                       for g in element.schema_attribute_modifiers for w in g):
                    orders.append(element)
            if isinstance(last_object, (ostrin.schema_attribute_class, ostrin.schema_subject_entity_type_class,
                                        ostrin.schema_object_entity_type_class)):
                word = next((w for w in svo.objects if not _blank(
                    _kw(ostrin, locale, str(w).lower(), ["attribute_aggregate_modifier"], synonyms, 100)[0])), None)
                if word is not None:
                    svo_name = getattr(last_object, "svo_name", None)
                    if not explicit and word != svo_name and last_object not in groups:
                        groups.append(last_object)
                    elif word == svo_name:
                        target = (last_object.schema_attribute_modifiers
                                  if isinstance(last_object, ostrin.schema_attribute_class)
                                  else last_object.schema_entity_type_modifiers)
                        if word.split() not in target:
                            target.append(word.split())
            i += 1
        r = parser.complete_sub_sentence_and_relate_it_to_other_sub_sentences(
            SVO_sub_sentence=svo, SRO_schema_sub_sentence_type=svo.type, schema_subject_name=subject_name,
            schema_object_name=object_name, verb_name=verb_name, schema_subjects=st["subjects"],
            schema_objects=st["objects"], schema_relation_elements=st["relations"],
            all_sentence_SRO_schema_sub_sentences=svos, schema_relations=parser.schema_relations)
        subject_name, object_name, st["relations"] = r[1], r[2], r[3]
        if level == "by sub sentence":
            dedupe()
            made = parser.create_SRO_sentence_schema(record(svo.nl_sentence_text), create_executable_commands=create)
            if made is not None:
                result.append(made)
    if level == "by sub sentence":
        result = [r for r in result if "FROM" in (r.sentence_executable_command or "").strip()]
    elif level == "by sentence":
        dedupe()
        made = parser.create_SRO_sentence_schema(record(parser.original_sentence_text), create_executable_commands=create)
        if made is not None:
            result.append(made)
    subjects_given[:], objects_given[:] = st["subjects"], st["objects"]
    relations_given[:], attributes_given[:] = st["relations"], st["attributes"]
    return result


def parse(ostrin, self, entity, svos, types, attributes, relations, synonyms, locale="en", sentence_text="",
          command_type="ORM SQL", start=(), action=" ", specifics=(), connector=None, level="by sentence",
          enforce=True, candidates=None):
    """The driver's loop for the given candidate list (the scope and the listing are the native one's)."""
    parser = ostrin.QueryParser(entity=entity, SVO_sub_sentences_structures_in_a_sentence=svos, synonyms_df=synonyms,
                                locale=locale, sentence_text=sentence_text, original_sentence_text=sentence_text,
                                sentence_action_to_execute=action, sentence_action_specifics=list(specifics),
                                executable_commands_creation_level=level,
                                enforce_schema_relations_among_entity_types=enforce)
    threshold = ostrin.dw_obtain_config().getint("nlp", "SRO_to_SVO_match_probability_threshold", fallback=70)
    weight = sum(100 * (len(s.subjects) + len(s.objects)) for s in svos)
    best, best_connector, best_score, best_copies = [], None, 0, None
    for candidate in candidates:
        local = candidate is None or ostrin._is_local_connector(candidate)
        if local:
            t, a, r = ostrin.grellin.grellin_data_model_in_memory_db(self, entity, None)
            dialect = "ORM SQL"
        elif candidate is connector:
            t, a, r, dialect = types, attributes, relations, command_type
        else:
            t, a, r = ostrin.grellin_data_model_from_db(candidate, locale=locale)
            dialect = "SQL"
        syn, a = ostrin.augment_synonyms_with_attribute_value_synonyms(synonyms, t, a, locale, candidate, session=None)
        parser.reset_for_candidate(DbConnector_entity_element=candidate, schema_entity_types=t,
                                   schema_entity_attributes=a, schema_relations=r,
                                   sentence_executable_command_type=dialect, candidate_synonyms_df=syn)
        own = [own_copy(s) for s in svos]
        lists = ostrin.append_SRO_sentences_schemas_to_sentence_schema_entities(
            [], [], [], [], [], [], copy.deepcopy(list(start)))
        (parser.sentence_schema_subjects, parser.sentence_schema_relations, parser.sentence_schema_objects,
         parser.sentence_schema_attributes, parser.sentence_schema_orders, parser.sentence_schema_groups) = lists
        try:
            schemas = convert(ostrin, parser, own, parser.sentence_schema_subjects, parser.sentence_schema_objects,
                              parser.sentence_schema_relations, parser.sentence_schema_attributes, syn,
                              parser.schema_relation_sequence, locale, sentence_text, dialect, action, list(specifics),
                              level, candidate, enforce=enforce)
        except Exception:
            schemas = []
        total = sum(getattr(e, "match_probability", 0) or 0 for s in schemas
                    for f in ("sentence_schema_subjects", "sentence_schema_objects", "sentence_schema_attributes")
                    for inner in getattr(s, f) for e in inner)
        score = total / weight * 100 if weight > 0 else 0
        if score > best_score:
            best, best_connector, best_score, best_copies = list(schemas), candidate, score, own
        if score >= threshold:
            break
    if best_copies is not None:
        for original, chosen in zip(svos, best_copies):
            original.subjects[:], original.objects[:] = chosen.subjects, chosen.objects
    for s in best:
        s.SRO_to_SVO_match_probability = best_score
    return best, best_connector, best_score
