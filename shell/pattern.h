// Pattern matching ("*", "?", "[...]") for case arms and pathname
// expansion, which replaces a field holding an unquoted pattern character
// by the sorted names that match it.
#pragma once

struct word_block;

namespace msh {

// string: plain bytes; pattern: marked text (a marked character matches
// only itself).
int pattern_match(const char *string, const char *pattern);
word_block *expand_pathname(char *field, word_block *block);

typedef int (*element_compare)(const void *a, const void *b);
extern element_compare func;
extern unsigned globv;
void sort_elements(char *base, char *limit);
int compare_names(const void *a, const void *b);
void swap_elements(char *a, char *b);
void rotate_elements(char *a, char *b, char *c);

} // namespace msh
