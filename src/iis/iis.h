// SPDX-License-Identifier: Apache-2.0
// IIS integration: the web.config writer (iis.cpp) and the error-page
// explainer (iisdiag.cpp). The exported entry points are declared in the
// public header; this header offers the explainer's text helpers to tests.
#pragma once
#include <cstddef>
#include <string>

namespace iis {

// First occurrence of pattern in text, ASCII letters compared without case.
// Null text gives null; an empty pattern matches at the start of a non-empty text.
const char *istr(const char *text, const char *pattern);

// Copies the text after the first `open` up to the next `close` (or the end)
// into out (cap bytes with terminator), with markup dropped, whitespace
// collapsed, the common entities decoded and the ends trimmed.
// Returns false, leaving out untouched, when `open` does not occur.
bool between(const char *text, const char *open, const char *close, char *out, size_t cap);

// The value cell of the table row headed exactly "<th>name</th>" (any case).
// Leaves out untouched when there is no such row or no cell after it.
void table_field(const char *text, const char *name, char *out, size_t cap);

// The full explanation of an IIS answer, in the run log (what
// acme_iis_explain prints).
void explain_page(int status, const char *body);

// The same diagnosis in one line each: the likely cause and the fix.
void short_advice(int status, const char *body, int listen_port, std::string *cause, std::string *fix);

}  // namespace iis
