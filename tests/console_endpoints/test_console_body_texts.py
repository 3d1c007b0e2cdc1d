"""Request texts that have no UTF-8 form (a lone surrogate sent as a JSON escape) or numbers too long
to write: every console save refuses them with 400 and writes nothing."""
from __future__ import annotations

import pytest

HUGE = 10 ** 5000

CASES = [
    ("/ai-config/ini", '{"updates": {"LLM": {"llm_model": "a\\ud800b"}}}', "The value of LLM.llm_model is not valid Unicode text"),
    ("/ai-config/ini", '{"updates": {"nlp\\udc80": {"x": 1}}}', "A section name is not valid Unicode text"),
    ("/ai-config/ini", '{"updates": {"nlp": {"x\\udc80": 1}}}', "A setting name is not valid Unicode text"),
    ("/ai-config/synonyms/en", '{"rows": [{"term": "a\\ud800", "synonym": "b", "keyword_type": "entity_type"}]}',
     "Field 'term' of item 0 of 'rows' is not valid Unicode text"),
    ("/ai-config/synonyms/en", '{"rows": [{"term": "a", "synonym": "b", "keyword_type": ["x", "\\ud800"]}]}',
     "Field 'keyword_type' of item 0 of 'rows' is not valid Unicode text"),
    ("/ai-config/classification", '{"entity_types": ["NLChat", "\\udfff"]}', "Item 1 of 'entity_types' is not valid Unicode text"),
]


def written(api):
    return [p for p in api.workdir.parent.rglob("*") if p.is_file() and not p.name.endswith(".lock")
            and "config" in p.parts]


@pytest.mark.parametrize("path, body, detail", CASES)
def test_texts_without_utf8(api, path, body, detail):
    response = api.put("/api" + path, content=body, headers={**api.admin, "Content-Type": "application/json"})
    assert (response.status_code, response.json()) == (400, {"detail": detail})
    assert written(api) == []


# The web framework's JSON reader refuses such numbers itself; a direct caller may still pass one.
@pytest.mark.parametrize("handler, kwargs, detail", [
    ("update_ai_config_ini", {"body": {"updates": {"nlp": {"max_token_limit": HUGE}}}},
     "The value of nlp.max_token_limit cannot be written as a text"),
    ("update_synonyms", {"locale": "en", "body": {"rows": [{"term": "a", "synonym": HUGE, "keyword_type": "k"}]}},
     "Field 'synonym' of item 0 of 'rows' cannot be written as a text"),
    ("update_synonyms", {"locale": "en", "body": {"rows": [{"term": "a", "synonym": "b", "keyword_type": [HUGE]}]}},
     "Field 'keyword_type' of item 0 of 'rows' cannot be written as a text"),
    ("update_classification", {"body": {"attribute_types": [HUGE]}},
     "Item 0 of 'attribute_types' cannot be written as a text"),
])
def test_numbers_too_long_to_write(api, pelmar, handler, kwargs, detail):
    from fastapi import HTTPException

    with pytest.raises(HTTPException) as raised:
        getattr(pelmar, handler)(**kwargs)
    assert (raised.value.status_code, raised.value.detail) == (400, detail)
    assert written(api) == []
