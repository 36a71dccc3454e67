#pragma once
// The wizard's reading of an answer, from its text (up to the first NUL) as the device's own
// firmware writes it: the class by the status line (and, for a 401, the Digest challenge), and
// the status page's labelled values.

#include "core/pseudo_random.h"
#include "core/records.h"
#include "http/response.h"

namespace vrx::http {

// ClassOf, and a challenge it found stored into `state` (StoreDigestChallenge).
HttpClass ClassifyHttpResponse(const char* text, DigestAuthState& state, PseudoRandom& random);

// Copies the value after `label` (past the tags that follow it) into `field`, at most `limit`
// characters and a NUL; returns `field`, or null with `field` untouched.
char* ExtractLabeledValue(const char* text, const char* label, char* field, int limit);

// The five values of the status page into `info`, each by ExtractLabeledValue over the whole
// text, status line and headers included; a field whose label is missing keeps its value.
void ReadLabels(const Response& response, DeviceInfo& info);

}  // namespace vrx::http
