"""The semantic tier's setting reads of one sentence's query parse: the five getters a parse calls, each round
in a fresh parse memo (so each setting is read once, as in a parse), over the engine's own settings object
(the options taken from the parser's dicts) beside the same settings in a parser whose reads go through the
library's methods (as every read went before); then, with tamberl's dw_obtain_config inside an answer's
settings scope, the parse's settings read from the one settings object its first read obtained, beside the
same reads each obtaining it (a dw_obtain_config that binds a fresh forwarder of itself at each call, so that
no read finds the one it was given by: a forwarding call more per read than before). Results are checked
equal first; the two ways are measured interleaved.

Not a test. Run with `.venv/bin/python bench/bench_semantic_settings.py [runs]` (default 3000)."""
from __future__ import annotations

import configparser

import kestrum.modules.nlp.nlp_chat_logic.rostane as rostane
import kestrum.modules.nlp.platform.tamberl as tamberl
import runner

GETTERS = ["semantic_matching_is_enabled", "get_semantic_match_threshold", "get_semantic_match_max_candidates",
           "semantic_entity_match_skipped_for_attribute_terms",
           "get_semantic_entity_match_attribute_term_threshold"]


class ThroughMethods(configparser.ConfigParser):
    """The same settings; its reads go through the library's methods."""


def obtained_per_parse(runs: int) -> int:
    own_obtain = tamberl.dw_obtain_config

    def fresh_forwarder():
        def forward():
            tamberl.dw_obtain_config = fresh_forwarder()
            return own_obtain()
        return forward

    def one_parse(per_read):
        tamberl.dw_obtain_config = fresh_forwarder() if per_read else own_obtain
        answer = tamberl._begin_settings_answer()
        token = rostane._declared_synonyms_memo.set({})
        try:
            return [getattr(rostane, n)() for n in GETTERS]
        finally:
            rostane._declared_synonyms_memo.reset(token)
            tamberl._dw_config_answer_var.reset(answer)
            tamberl.dw_obtain_config = own_obtain

    times = runner.measure(f"{len(GETTERS)} semantic tier settings per parse in an answer",
                           {"from the parse's one settings object": lambda: one_parse(False),
                            "obtaining it at each read": lambda: one_parse(True)},
                           runs, order="AB", saved=True, quieted=False, what="settings read",
                           check=lambda a, b: repr(a) == repr(b))
    return 0 if times else 1


def main(runs: int) -> int:
    own = tamberl.dw_obtain_config()
    through = ThroughMethods(interpolation=None)
    through.read_dict({s: dict(own[s]) for s in own.sections()})
    getters = [getattr(rostane, n) for n in GETTERS]
    original = tamberl.dw_obtain_config

    def one_parse(cfg):
        tamberl.dw_obtain_config = lambda: cfg
        token = rostane._declared_synonyms_memo.set({})
        try:
            return [g() for g in getters]
        finally:
            rostane._declared_synonyms_memo.reset(token)
            tamberl.dw_obtain_config = original

    def same_reads(a, b):
        return repr(a) == repr(b) and [type(v) for v in a] == [type(v) for v in b]
    times = runner.measure(f"{len(GETTERS)} semantic tier settings per parse",
                           {"read from the parser's dicts": lambda: one_parse(own),
                            "through the library's methods": lambda: one_parse(through)},
                           runs, order="AB", saved=True, quieted=False, what="settings read", check=same_reads)
    if times is None:
        return 1
    return obtained_per_parse(runs)


if __name__ == "__main__":
    runner.main(main, 3000)
