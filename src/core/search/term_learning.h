#pragma once

#include <cstdint>

#include "store/term_bounds.h"
#include "store/vector_store.h"

// What the store's TermBounds knows of term (of IDF idf), worked out now when it does not (and
// kept there): bound, the most that one mention of the term adds to any document's score (the
// largest bm25_term_score of its postings under the store's bounded parameters), and counts, the
// term's count in each document of its posting list, and blocks, the largest contribution within
// each block of its list (TermBounds::Block; each null when it cannot be had). Any number of
// threads may learn at once.
void learn_term(const VectorStore& store, const ResolvedTerm& term, double idf, double& bound, const uint8_t*& counts,
                const TermBounds::Block*& blocks);
