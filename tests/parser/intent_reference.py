"""Plain-Python forms of the intent walks over spaCy tokens, to check the native ones against.

`is_lead_in` is a predicate on tokens; subtrees are taken in document order."""
from __future__ import annotations

STEP_DEPS = ("conj", "dep", "parataxis")
OBJECT_DEPS = ("dobj", "obj")
CLAUSE_DEPS = ("relcl", "acl:relcl", "acl", "advcl", "ccomp", "xcomp", "csubj")
NOT_CONTEXT_DEPS = ("nsubj", "nsubjpass", "expl", "aux", "auxpass", "neg", "punct", "cc")


def subtree(token):
    return sorted(token.subtree, key=lambda t: t.i)


def is_base_form_or_imperative_verb(token):
    return token.pos_ == "VERB" and (
        token.tag_ == "VB" or "Inf" in token.morph.get("VerbForm") or "Imp" in token.morph.get("Mood"))


def first_root(doc):
    return next((t for t in doc if t.dep_ == "ROOT"), None)


def intent_verb_of(root, is_lead_in):
    if not is_lead_in(root):
        return root
    for t in subtree(root):
        if is_base_form_or_imperative_verb(t) and not is_lead_in(t):
            return t
    return None


def intent_text(doc, is_lead_in):
    """(intent text or None, root, intent verb)."""
    root = first_root(doc)
    if root is None:
        return None, None, None
    verb = intent_verb_of(root, is_lead_in)
    if verb is None:
        return None, root, None
    excluded = set()
    for t in subtree(verb):
        if t.i == verb.i:
            continue
        if t.dep_ in ("relcl", "acl:relcl") or is_lead_in(t):
            excluded.update(s.i for s in t.subtree)
    words = [t.text for t in subtree(verb) if t.i not in excluded and not t.is_punct]
    return " ".join(words), root, verb


def split_intents(doc, is_lead_in):
    """The intent sentences, or None when the sentence is kept whole."""
    root = first_root(doc)
    if root is None:
        return None
    first = intent_verb_of(root, is_lead_in)
    if first is None:
        return None
    intent_verbs = [first]

    def object_of(verb):
        return next((c for c in verb.children if c.dep_ in OBJECT_DEPS), None)

    def compound_lemmas(noun):
        return [t.lemma_.lower() for t in noun.lefts if t.dep_ == "compound"] + [noun.lemma_.lower()]

    def in_main_clause_of(token, verb):
        current = token.head
        while True:
            if current.i == verb.i:
                return True
            if current.pos_ in ("VERB", "AUX") or current.dep_ in CLAUSE_DEPS or current.head.i == current.i:
                return False
            current = current.head

    def refers_back(verb, earlier):
        obj = object_of(verb)
        if obj is None:
            return False
        if obj.pos_ == "PRON" or any(c.dep_ == "poss" and c.pos_ == "PRON" for c in obj.children):
            return True
        for e in earlier:
            eo = object_of(e)
            if eo is not None and compound_lemmas(eo) == compound_lemmas(obj):
                return True
        return False

    def collect(verb):
        for t in subtree(verb):
            if t.i == verb.i or t.dep_ not in STEP_DEPS or t.pos_ != "VERB" or not in_main_clause_of(t, verb):
                continue
            if (is_base_form_or_imperative_verb(t) and not is_lead_in(t) and object_of(verb) is not None
                    and not refers_back(t, intent_verbs)):
                intent_verbs.append(t)
            collect(t)

    collect(first)
    if len(intent_verbs) == 1:
        return None
    intent_verbs.sort(key=lambda t: t.i)
    verb_positions = {t.i for t in intent_verbs}

    def is_edge(t):
        return t.dep_ in ("cc", "punct") or (t.dep_ == "advmod" and t.head.i in verb_positions)

    def text_of(tokens):
        tokens = list(tokens)
        while tokens and is_edge(tokens[0]) and tokens[0].i not in verb_positions:
            tokens.pop(0)
        while tokens and is_edge(tokens[-1]):
            tokens.pop()
        return "".join(t.text_with_ws for t in tokens).strip()

    first_positions = {t.i for t in first.subtree}
    if root.i != first.i:
        context = {t.i for t in root.subtree if t.i not in first_positions}
    else:
        context = {s.i for c in first.children if is_lead_in(c) for s in c.subtree}
    for left in first.lefts:
        if left.dep_ not in NOT_CONTEXT_DEPS:
            context.update(t.i for t in left.subtree)
    context_tokens = [t for t in doc if t.i in context]
    context_text = text_of(context_tokens)
    if context_text and not context_text.endswith(":"):
        last = next(t for t in reversed(context_tokens) if not is_edge(t))
        if any(t.text == ":" and t.i > last.i for t in context_tokens):
            context_text += ":"
        elif not (last.dep_ == "intj" and last.head.i == first.i):
            context_text += ","
    out = []
    for verb in intent_verbs:
        excluded = set(context)
        own = {t.i for t in verb.subtree}
        for later in intent_verbs:
            if later.i > verb.i and later.i in own:
                excluded.update(t.i for t in later.subtree)
        sentence = text_of(t for t in subtree(verb) if t.i not in excluded)
        out.append(f"{context_text} {sentence}" if context_text else sentence)
    return out
