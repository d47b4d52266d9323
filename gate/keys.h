// The configuration's vocabulary: every setting of the decision core named
// once, with its type, range and default, and the one parser of its values.
// The gateway's file (TOML), the C interface's chk_gate_config_set and, through
// it, the nginx module's directives all set the core through Apply().
//
// Names. Each key has its file name ("answer.closed_status"), its C key (the
// file name's last part: "closed_status", or, where a last part is shared,
// the section's singular joined with "_": "refusal_max_bytes") and its
// directive, "chk_" and the C key ("chk_closed_status"). A few directives
// older than this rule keep their names; the table says which.
#ifndef CHK_GATE_KEYS_H_
#define CHK_GATE_KEYS_H_

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "gate/config.h"
#include "internal/base/error.h"

namespace gate {

// Who reads a key: the core (every front end) or the gateway's server alone.
enum class KeyScope : uint8_t { kCore = 0, kGateway = 1 };

enum class KeyType : uint8_t {
  kString = 0,  // a text
  kBool = 1,    // on/off (the file: true/false)
  kInt = 2,     // a whole number in [lo, hi]
  kMillis = 3,  // milliseconds in [lo, hi]
  kList = 4,    // each value one element; the first one given replaces the default
  kRule = 5,    // an action's rule: "NAME [BEHAVIOUR] [STATUS] [PAGE] [follow|nofollow]"
};

struct Key {
  std::string_view name;       // in the file: "section.key", or "key" at the top
  std::string_view c_key;      // chk_gate_config_set's; empty: gateway-only
  std::string_view directive;  // the module's; empty: "chk_" + c_key
  KeyScope scope;
  KeyType type;
  int64_t lo = 0, hi = 0;     // kInt, kMillis
  std::string_view defaults;  // as the manual pages write it
  std::string_view want;      // the error's "want ..." for a value out of its form
};

// Every key the core reads; gateway-only keys are in the server's own table.
std::span<const Key> CoreKeys();

// The module's directive of a key.
std::string Directive(const Key& key);

// A key by its file name or its C key, or by an older name still accepted for
// one release (*old then true, so that the front end warns); nullptr for none.
const Key* FindKey(std::span<const Key> keys, std::string_view name, bool* old = nullptr);

// What the core's keys set. The daemon's socket and exchange bound are the
// front end's (the server's and the C interface's own fields); `endpoint` is
// the one an endpoint key sets.
struct KeyTarget {
  Config* core = nullptr;
  std::string* socket = nullptr;
  std::chrono::milliseconds* timeout = nullptr;
  Endpoint* endpoint = nullptr;
};

// Empties a list key's value (before its first element is given).
void ClearList(const Key& key, const KeyTarget& target);

// Sets one value (for a list, adds one element) of a core key. The error is
// the reason alone ("want a status 400-599"); the caller names the key as its
// front end spells it.
[[nodiscard]] base::Error Apply(const Key& key, std::string_view value, const KeyTarget& target);

// The longest exchange bound accepted: a longer one is surely a slip (seconds
// written as milliseconds would be far shorter; a minute is longer than every
// proxy waits).
inline constexpr std::chrono::milliseconds kMaxExchangeTimeout{60'000};

}  // namespace gate

#endif  // CHK_GATE_KEYS_H_
