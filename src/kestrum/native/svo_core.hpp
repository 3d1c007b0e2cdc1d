#pragma once
// Subject-verb-object extraction over a plain snapshot of a dependency parse. No Python here: the
// binding side fills a ParseSnapshot once per document and maps token positions back to tokens.
//
// Tree order is the parser library's: a token's subtree is its left children's subtrees, the token,
// then its right children's subtrees, which is not document order when the parse is non-projective.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrum::native::svo {

struct TokenSnapshot {
    int head = 0;  // absolute position of the head (the token itself for a root)
    // Views of strings kept for the life of the process (the snapshot's name table).
    std::string_view text, dep, pos, tag, lemma, morph, ent_type;
    bool is_punct = false;
    bool space = false;
    int idx = 0;  // character offset of the token in its document
    int ent_iob = 0;
    std::vector<int> lefts, rights;  // immediate children, document order
    // Label and tag tests, worked out once by link_children.
    bool comparison = false, conjunction = false, modifier = false, compound = false, subject_dep = false,
         object_dep = false, predicate_dep = false, neighbourhood_skip = false, causal = false;
    bool tagged() const { return comparison || conjunction || modifier; }
};

struct ParseSnapshot {
    std::vector<TokenSnapshot> tokens;
    // Whole entities worked out so far (by position); filled on first use.
    mutable std::vector<std::vector<int>> entity_cache;
    mutable std::vector<char> entity_known;
    // Fills lefts and rights from the heads (call once after the tokens are set), and the label and
    // tag tests unless the caller set them already.
    void link_children(bool with_tests = true);
    int size() const { return static_cast<int>(tokens.size()); }
};

// The tag and label lists the module exports.
const std::vector<std::string>& subject_deps();
const std::vector<std::string>& object_deps();
const std::vector<std::string>& subjects_pos();
const std::vector<std::string>& objects_pos();
const std::vector<std::string>& causal_modifier_deps();
const std::vector<std::string>& modifier_pos();
const std::vector<std::string>& modifier_comparison_pos();
const std::vector<std::string>& conjunctions_pos();

bool contains(const std::vector<std::string>& list, std::string_view value);
// The label and tag tests of one token, from its dep and pos.
void set_tests(TokenSnapshot& t);
bool contains(const std::vector<int>& list, int value);

std::vector<int> subtree(const ParseSnapshot& doc, int i);
// Tokens left (right) of `i` that belong to it: the subtrees of its left (right) children in tree
// order; with `only_compound`, only of the children that are compound parts.
std::vector<int> left_tokens(const ParseSnapshot& doc, int i, bool only_compound);
std::vector<int> right_tokens(const ParseSnapshot& doc, int i, bool only_compound);
// The modifier neighbourhood of a token: its subtree in tree order, without coordinating and
// punctuation attachments.
std::vector<int> surrounding_tokens(const ParseSnapshot& doc, int i);

struct WholeEntity {
    std::vector<int> tokens;
    std::string text;
};
WholeEntity whole_entity(const ParseSnapshot& doc, int i);

std::vector<int> token_predicates(const ParseSnapshot& doc, int i, bool include_modifier_pos);
bool is_possessive(const ParseSnapshot& doc, int i);
bool is_small_clause_comparison(const ParseSnapshot& doc, int i);
bool is_modifier_tagged(const ParseSnapshot& doc, int i);

struct SvoItem {
    std::vector<int> subjects;
    int verb = -1;
    std::vector<int> objects;
};
struct SvoFindings {
    std::vector<SvoItem> items;
    std::vector<int> subjects, verbs, objects;
};
SvoFindings find_svos(const ParseSnapshot& doc);
std::vector<std::pair<int, std::vector<int>>> find_copular_clauses(const ParseSnapshot& doc,
                                                                   const std::vector<int>& verbs);

// Where a sentence is cut before its first causal-modifier clause (the size when it has none).
int cut_index(const ParseSnapshot& doc);

// The verb's own modifiers, outside the subjects' and objects' whole entities.
std::vector<int> verb_modifiers(const ParseSnapshot& doc, int verb, const std::vector<int>& subjects,
                                const std::vector<int>& objects);

struct ModifierGroups {
    std::vector<int> flat;
    std::vector<std::vector<int>> groups;
    std::vector<int> adjacent;                          // the entity's adjacent modifier candidates
    std::vector<std::vector<std::vector<int>>> steps;   // the groups after each candidate (when asked for)
};
// The modifier groups of one subject or object token.
ModifierGroups so_modifiers(const ParseSnapshot& doc, int entity, const std::vector<int>& subjects,
                            const std::vector<int>& objects, bool as_object, bool record_steps = false);

}  // namespace kestrum::native::svo
