#pragma once
// The one-time name under which a device fetches the image: "/vrx", the generator's next value
// in lower-case hex, ".bi" and the phase digit (0: the transition image, 1: the firmware). The
// wizard and the command line name their files alike.

#include <cstdio>

#include "core/bounded_copy.h"
#include "core/pseudo_random.h"
#include "core/records.h"

namespace vrx {

inline void MakeExpectedFileName(PseudoRandom& random, int phaseDigit,
                                 char (&name)[kExpectedFileNameSize]) {
  char text[32];
  std::snprintf(text, sizeof text, "/vrx%x.bi%d", static_cast<unsigned>(random.Next() & 0xFFFF),
                phaseDigit);
  CopyBounded(name, text);
}

}  // namespace vrx
