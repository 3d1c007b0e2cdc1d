"""Plain-Python reference forms of the query text algorithms, used to check the native ones on
generated texts. They follow the documented steps literally; speed is no concern here."""
from __future__ import annotations

_DEFAULTS = {
    "ANY": ["ORDERBY", "GROUPBY", "LIMIT", "WHERE", "WITH", "HAVING", "UNION"],
    "WHERE": ["WITH", "HAVING", "UNION"],
    "BEING": ["HAVING"],
    "__SUB_CLAUSE_": [")"],
    "UNION": [")"],
    "EXISTS": [")"],
}

_ANY_LIKE = ["GROUPBY", "ORDERBY", "LIMIT", "WHERE", "WITH", "HAVING", "UNION"]
SECTION_TABLE = [
    ("DISTINCT", 0, False, ["ANY"]),
    ("ANY", 0, False, _ANY_LIKE),
    ("SET", 0, False, _ANY_LIKE),
    ("DELETE", 0, False, _ANY_LIKE),
    ("INSERT", 0, False, _ANY_LIKE),
    ("GROUPBY", 0, False, ["ORDERBY", "LIMIT", "WHERE", "WITH", "HAVING", "UNION"]),
    ("ORDERBY", 0, False, ["LIMIT", "WHERE", "WITH", "HAVING", "UNION"]),
    ("LIMIT", 0, False, ["WHERE", "WITH", "HAVING", "UNION"]),
    ("WHERE", 0, False, ["WITH", "HAVING", "UNION"]),
    ("EXISTS", 0, True, [")"]),
    ("WITH", 0, False, ["BEING"]),
    ("BEING", 0, False, ["HAVING"]),
    ("HAVING", 0, False, ["UNION"]),
    ("UNION", 0, False, []),
]


def _clause_text(words):
    text = " ".join(words).replace(" ( ", "(").replace(" ) ", ")").replace(" , ", ",")
    text = text.replace(",", "\n,")
    for kw in ("BEING", "UNION", "EXISTS", "WHERE", "GROUPBY", "ORDERBY"):
        text = text.replace(kw, "\n" + kw)
    return text


def _with_modifiers(keyword, separately, modifiers):
    if not separately:
        return keyword
    if not modifiers:
        return "AND " + keyword
    if "AND" not in modifiers and "OR" not in modifiers:
        return "AND " + " ".join(modifiers) + " " + keyword
    last = max(i for i, w in enumerate(modifiers) if w in ("AND", "OR"))
    return " ".join(modifiers[last:]) + " " + keyword


def obtain_query_within_level_clauses(rql_string, section_keyword, base_query_level=0, base_query_level_offset=0,
                                      section_delimiter_keywords=None,
                                      obtain_section_keyword_modifiers_separately=True, split_characters=(",",),
                                      level_start_characters=("(",), level_end_characters=(")",)):
    words = rql_string.strip().replace("(", " ( ").replace(")", " ) ").replace(",", " , ").split()
    delimiters = section_delimiter_keywords
    if not delimiters and section_keyword in _DEFAULTS:
        delimiters = _DEFAULTS[section_keyword]
    if section_keyword in delimiters:
        raise ValueError("Do not include the section_keyword in the section_delimiter_keywords list, "
                         "or it would get an empty result.")
    separately = obtain_section_keyword_modifiers_separately
    level, previous = base_query_level, ""
    in_section = closed = collecting = False
    modifiers, clause, result = [], [], []
    target = base_query_level + base_query_level_offset
    for i, word in enumerate(words):
        up = word.upper()
        if word in level_start_characters and section_keyword == "__SUB_CLAUSE_" and i == 0:
            in_section = True
        if previous in level_start_characters:
            level += 1
        if word in level_end_characters:
            level -= 1
        if level == base_query_level:
            if separately:
                if previous in split_characters:
                    modifiers = []
                    collecting = True
                    if up != section_keyword:
                        modifiers.append(word)
                elif collecting and up != section_keyword:
                    modifiers.append(word)
            if up == section_keyword:
                clause, collecting, closed, in_section = [], False, False, True
        if in_section and level >= target:
            if up not in delimiters:
                if not (up == section_keyword and separately):
                    clause.append(word)
            elif word in level_end_characters and up in delimiters:
                clause.append(word)
        if level == base_query_level and (up in delimiters or i == len(words) - 1) and not closed:
            if clause:
                result.append({
                    "section_keyword": section_keyword,
                    "section_keyword_modifiers_list": modifiers,
                    "section_keyword_with_modifiers": _with_modifiers(section_keyword, separately, modifiers),
                    "query_clause_text": _clause_text(clause),
                    "query_clause_words": clause,
                })
            modifiers, collecting, in_section, closed = [], False, False, True
        previous = up
    return result


def parse_query_sections(rql_string):
    text = rql_string.strip()
    out = {}
    for keyword, offset, separately, delimiters in SECTION_TABLE:
        clauses = obtain_query_within_level_clauses(text, keyword, base_query_level_offset=offset,
                                                    section_delimiter_keywords=delimiters,
                                                    obtain_section_keyword_modifiers_separately=separately)
        out[keyword] = clauses[-1]["query_clause_text"] if clauses else None
    return out


def dw_split_text_within_levels(text, levels_to_split=(1,), split_characters=(",",), level_start_characters=("(",),
                                level_end_characters=(")",)):
    chars = [*split_characters, *level_start_characters, *level_end_characters]
    for c in chars:
        text = text.replace(c, f" {c} ")
    level, segments, current, last_split = 1, [], [], False
    for word in text.split():
        if word in level_start_characters:
            level += 1
        last_split = word in split_characters and level in levels_to_split
        if last_split:
            segments.append(current)
            current = []
        else:
            current.append(word)
        if word in level_end_characters:
            level -= 1
    if not last_split:
        segments.append(current)
    out = []
    for seg in segments:
        s = " ".join(seg)
        for c in chars:
            s = s.replace(f" {c} ", c)
        out.append(s)
    return out
