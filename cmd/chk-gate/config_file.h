// The configuration file (TOML) and the command line's keys, onto a
// ServerConfig. chk-gate.toml.example lists every key with its default.
#ifndef CHK_CMD_CHK_GATE_CONFIG_FILE_H_
#define CHK_CMD_CHK_GATE_CONFIG_FILE_H_

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/chk-gate/server_config.h"
#include "internal/base/error.h"

namespace gatesrv {

// Applies the keys of a TOML text (named `name` in errors) to *config: keys
// not in the text keep their value. Unknown keys are errors, so that a typo
// never leaves a default silently in force. An [[endpoint]] list replaces the
// default endpoints.
// A key under an older name still takes effect, and its warning (naming the
// new key) is added to *warnings when given.
[[nodiscard]] base::Error ApplyConfigText(std::string_view text, std::string_view name,
                                          ServerConfig* config,
                                          std::vector<std::string>* warnings = nullptr);
[[nodiscard]] base::Error LoadConfigFile(const std::string& path, ServerConfig* config,
                                         std::vector<std::string>* warnings = nullptr);

// One key given on the command line, as the file spells it at the top level
// or as "section.key" ("answer.fail_mode"); the value in TOML's syntax for
// numbers and booleans, as plain text for strings, comma-separated for lists.
[[nodiscard]] base::Error ApplyOption(std::string_view key, std::string_view value,
                                      ServerConfig* config);

// The keys of the file that only the gateway reads (the core's are
// gate::CoreKeys()), as the file names them: "store.keep_ms".
std::span<const std::string_view> GatewayKeys();

}  // namespace gatesrv

#endif  // CHK_CMD_CHK_GATE_CONFIG_FILE_H_
