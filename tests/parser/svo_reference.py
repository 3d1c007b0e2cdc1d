"""A plain-Python form of the extraction core over spaCy tokens: the native one must agree with it."""
from __future__ import annotations

SUBJECT_DEPS = ["nsubj", "nsubjpass", "nsubj:pass", "csubj", "csubjpass", "expl"]
OBJECT_DEPS = ["dobj", "dative", "attr", "oprd", "obj", "iobj", "pobj"]
CAUSAL_DEPS = ["relcl", "acl:relcl", "advcl"]
MODIFIER_POS = ["NUM", "ADV"]
COMPARISON_POS = ["ADJ"]
CONJUNCTION_POS = ["CCONJ"]
COMPOUND_DEPS = ["compound", "flat", "flat:name", "fixed"]
PREDICATE_DEPS = ["advmod", "acomp", "xcomp", "oprd", "npadvmod", "prep", "agent", "obl", "amod", "nummod"]
AUX_DEPS = ("aux", "auxpass", "aux:pass")


def children(t):
    return list(t.lefts) + list(t.rights)


def _side(kids, only_compound):
    out = []
    for kid in kids:
        if only_compound and kid.dep_ not in COMPOUND_DEPS:
            continue
        out += tree(kid, only_compound)
    return out


def tree(t, only_compound=False):
    return _side(t.lefts, only_compound) + [t] + _side(t.rights, only_compound)


def left_tokens(t, only_compound=False):
    return _side(t.lefts, only_compound)


def right_tokens(t, only_compound=False):
    return _side(t.rights, only_compound)


def surrounding(t):
    return [x for x in tree(t) if x == t or x.dep_ not in ("cc", "punct")]


def whole_entity(t):
    tokens = tree(t, True)
    return tokens, " ".join(x.text for x in tokens)


def tagged(t):
    return t.pos_ in COMPARISON_POS or t.pos_ in MODIFIER_POS or t.pos_ in CONJUNCTION_POS


def predicates(t, include_modifier_pos=False):
    out = []
    for k in children(t):
        if k.is_punct or k.dep_ in ("cc", "punct"):
            continue
        take = k.dep_ in PREDICATE_DEPS or (include_modifier_pos and tagged(k) and k.dep_ not in SUBJECT_DEPS
                                            and k.dep_ not in OBJECT_DEPS)
        if not take:
            continue
        if k not in out:
            out.append(k)
        if k.dep_ in ("prep", "agent"):
            out += [p for p in children(k) if p.dep_ == "pobj" and p not in out]
    return out


def possessive(t):
    return t.dep_ in ("poss", "nmod:poss") or t.tag_ in ("POS", "PRP$") or "Poss=Yes" in str(t.morph)


def small_clause_comparison(t):
    return t.pos_ in COMPARISON_POS and any(k.dep_ in SUBJECT_DEPS for k in children(t))


def _conjuncts(t, out):
    if t in out:
        return
    out.append(t)
    for k in t.rights:
        if k.dep_ == "conj":
            _conjuncts(k, out)


def subjects_of(v, depth=0):
    out = []
    for k in children(v):
        if k.dep_ in SUBJECT_DEPS:
            _conjuncts(k, out)
    if not out and depth < 16 and v.head != v and v.dep_ in ("conj", "xcomp"):
        return subjects_of(v.head, depth + 1)
    if not out and v.head != v and v.dep_ in ("acl", "amod") and v.head.pos_ in ("NOUN", "PROPN"):
        _conjuncts(v.head, out)
    return out


def _expand(o, out):
    if o in out:
        return
    group = []
    _conjuncts(o, group)
    for x in group:
        if x in out:
            continue
        out.append(x)
        for k in x.rights:
            if k.dep_ == "prep":
                for p in children(k):
                    if p.dep_ == "pobj":
                        _expand(p, out)
            elif k.dep_ == "nmod":
                _expand(k, out)


def objects_of(v):
    out = []
    for k in children(v):
        if k.dep_ in OBJECT_DEPS:
            _expand(k, out)
        elif k.dep_ in ("prep", "agent"):
            for p in children(k):
                if p.dep_ == "pobj":
                    _expand(p, out)
    return out


def is_verb(t):
    if t.pos_ == "VERB":
        return t.dep_ not in AUX_DEPS
    if t.pos_ == "AUX" and t.dep_ == "ROOT":
        kids = list(children(t))
        if any(k.dep_ in SUBJECT_DEPS for k in kids) and any(k.dep_ == "prep" for k in kids):
            return True
    return t.dep_ == "ROOT" and t.pos_ != "AUX" and any(k.dep_ in ("dobj", "obj") for k in children(t))


def _participle_heads(verbs, doc):
    """The nouns that took a subject-less participle's subject place ("movies" in "movies directed by")."""
    heads = []
    for i in verbs:
        v = doc[i]
        if v.dep_ in ("acl", "amod") and v.head != v and not any(k.dep_ in SUBJECT_DEPS for k in children(v)):
            heads += [x.i for x in subjects_of(v) if x.i not in heads]
    return heads


def find_svos(doc):
    verbs, subs, objs = [], set(), set()
    for t in doc:
        if is_verb(t):
            verbs.append(t.i)
            subs.update(x.i for x in subjects_of(t))
            objs.update(x.i for x in objects_of(t))
    # A noun a participle qualifies inside a longer noun phrase is a term of the phrase, not a subject.
    heads = _participle_heads(verbs, doc)
    if heads:
        root = next((t for t in doc if t.head == t and not t.is_punct), None)
        if root is not None and root.pos_ in ("NOUN", "PROPN") and root.i not in heads + sorted(objs) + sorted(subs):
            phrase = []
            _expand(root, phrase)
            if any(x.i in heads for x in phrase):
                objs.update(x.i for x in phrase)
        subs = {s for s in subs if not (s in heads and s in objs)}
    return sorted(subs), verbs, sorted(objs)


def find_copular(doc, verbs):
    out = []
    for t in doc:
        if t.i in verbs:
            continue
        if t.dep_ == "cop":
            out.append((t.i, [x.i for x in subjects_of(t.head)] if t.head != t else []))
        elif t.pos_ == "AUX" and t.dep_ not in AUX_DEPS and any(k.dep_ in ("acomp", "attr") for k in children(t)):
            out.append((t.i, [x.i for x in subjects_of(t)]))
    return out


def cut_index(doc):
    n = len(doc)
    for t in doc:
        if t.dep_ not in CAUSAL_DEPS:
            continue
        lefts = left_tokens(t)
        cut = lefts[0].i if lefts else t.i
        if cut == 0 and t.head.i > t.i:
            e = max(x.i for x in tree(t)) + 1
            while e < n and doc[e].is_punct:
                e += 1
            cut = e if e < n else 0
        return cut
    return n


def verb_modifiers(verb, subjects, objects):
    if verb.dep_ == "cop":
        items = []
        for t in [verb.head] + predicates(verb.head, True):
            if t in items or t == verb or (t.pos_ == "PRON" and t.dep_ in ("obl", "nsubj", "obj")):
                continue
            items.append(t)
    else:
        items = []
        for t in predicates(verb, True):
            if t not in items:
                items.append(t)
    inside = [x for s in list(subjects) + list(objects) for x in whole_entity(s)[0]]
    kept = [t for t in items if t not in inside]
    return [t for t in kept if not any(u != t and t in whole_entity(u)[0] for u in kept)]


def so_modifiers(entity, subjects, objects, as_object=True):
    compound = whole_entity(entity)[0]
    around = [k for c in compound for k in list(c.lefts) + list(c.rights)]
    if as_object and entity.dep_ in ("nsubj", "nsubjpass") and small_clause_comparison(entity.head):
        around.append(entity.head)
    adjacent = [t for t in around if t not in subjects and t not in objects and tagged(t) and not possessive(t)]
    others = [x for s in list(subjects) + list(objects) if s != entity for x in whole_entity(s)[0]]

    def n_of(t):
        return [x for x in surrounding(t) if tagged(x) and not possessive(x) and x not in compound and x not in others]

    groups, singles = [], []

    def placed(t):
        return t in singles or any(t in g for g in groups)

    for a in adjacent:
        around_a = n_of(a)
        for t in around_a:
            walk = n_of(t)
            if len(walk) < 2:
                continue
            group = []
            for p, x in enumerate(walk):
                if p >= 2 and x.pos_ in COMPARISON_POS and not (
                        walk[p - 1].pos_ in CONJUNCTION_POS and walk[p - 2].pos_ in COMPARISON_POS):
                    break
                if not placed(x):
                    group.append(x)
            if len(group) >= 2:
                groups.append(group)
        for t in around_a:
            if len(n_of(t)) <= 1 and not placed(t):
                singles.append(t)
        if a.pos_ == "NUM" and around_a and all(t.pos_ == "NUM" for t in around_a) and not placed(a):
            target = next((g for g in groups if any(t in g for t in around_a)), singles)
            target.append(a)
            target.sort(key=lambda x: x.i)
    if singles:
        groups.append(singles)
    flat = []
    for g in groups:
        for t in g:
            if t not in flat:
                flat.append(t)
    return flat, groups
