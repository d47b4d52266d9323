#include "internal/flags/flags.h"

#include <algorithm>
#include <cstddef>
#include <memory>
#include <utility>

#include "internal/base/io.h"
#include "internal/base/quote.h"
#include "internal/base/strcat.h"

namespace flags {

FlagSet::FlagSet(std::string_view program, int out_fd) : program_(program), out_fd_(out_fd) {}

std::string* FlagSet::String(std::string_view name, std::string_view default_value,
                             std::string_view usage) {
  // A second definition of a name is a programming error; the first stays.
  if (Flag* existing = Find(name)) return existing->value.get();
  flags_.push_back(Flag{std::string(name), std::string(default_value), std::string(usage),
                        std::make_unique<std::string>(default_value), nullptr});
  return flags_.back().value.get();
}

bool* FlagSet::Bool(std::string_view name, std::string_view usage) {
  if (Flag* existing = Find(name)) return existing->on.get();
  flags_.push_back(
      Flag{std::string(name), "", std::string(usage), nullptr, std::make_unique<bool>(false)});
  return flags_.back().on.get();
}

FlagSet::Flag* FlagSet::Find(std::string_view name) {
  for (Flag& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

void FlagSet::ReportError(std::string_view line) {
  base::WriteFd(out_fd_, base::StrCat(line, "\n", Usage()));
}

ParseResult FlagSet::Parse(std::span<const std::string_view> args) {
  args_.clear();
  size_t i = 0;
  while (i < args.size()) {
    const std::string_view arg = args[i];
    // "" and "-" do not begin an option: they and the rest are positional.
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the options and is dropped
        ++i;
        break;
      }
    }
    std::string_view name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      ReportError(base::StrCat("bad flag syntax: ", arg));
      return ParseResult::kError;
    }
    ++i;
    // The first "=" after the name's first character splits off the value; the
    // value may be empty and may hold further "=".
    bool has_value = false;
    std::string_view value;
    if (const size_t eq = name.find('=', 1); eq != std::string_view::npos) {
      has_value = true;
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    Flag* flag = Find(name);
    if (flag == nullptr) {
      if (name == "h" || name == "help") {
        base::WriteFd(out_fd_, Usage());
        return ParseResult::kHelp;
      }
      ReportError(base::StrCat("flag provided but not defined: -", name));
      return ParseResult::kError;
    }
    if (flag->on) {
      if (has_value && value != "true" && value != "false") {
        ReportError(base::StrCat("invalid boolean value \"", value, "\" for -", name));
        return ParseResult::kError;
      }
      *flag->on = !has_value || value == "true";
      continue;
    }
    if (!has_value) {
      if (i == args.size()) {
        ReportError(base::StrCat("flag needs an argument: -", name));
        return ParseResult::kError;
      }
      value = args[i++];  // taken whatever it holds, also "-x" or "--"
    }
    flag->value->assign(value);
  }
  args_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return ParseResult::kOk;
}

std::string FlagSet::Defaults() const {
  std::vector<const Flag*> sorted;
  sorted.reserve(flags_.size());
  for (const Flag& f : flags_) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(),
            [](const Flag* a, const Flag* b) { return a->name < b->name; });
  std::string out;
  for (const Flag* f : sorted) {
    out += "  -";
    out += f->name;
    out += f->on ? "\n    \t" : " string\n    \t";
    // A usage text of several lines keeps its indentation on each of them.
    for (char c : f->usage) {
      out += c;
      if (c == '\n') out += "    \t";
    }
    // An empty default says nothing worth showing.
    if (!f->default_value.empty()) {
      out += " (default ";
      base::AppendQuoted(out, f->default_value);
      out += ')';
    }
    out += '\n';
  }
  return out;
}

std::string FlagSet::Usage() const {
  return base::StrCat("Usage of ", program_, ":\n", Defaults());
}

}  // namespace flags
