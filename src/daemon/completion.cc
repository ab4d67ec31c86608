// kestro-completion TEMPLATE: writes the bash completion of kestro and
// kestrod on standard output, with the options and the values they take
// filled into TEMPLATE from the programs' own option tables, so that the
// completion cannot fall behind them. Run at build time.
#include <cctype>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "cli/options.h"
#include "daemon/options.h"

namespace {

using kestro::cli::OptionKind;
using kestro::cli::OptionSpec;

std::string Words(const std::vector<OptionSpec>& table) {
  std::string s;
  for (const OptionSpec& o : table) {
    s += (s.empty() ? "--" : " --") + std::string(o.name);
    if (o.shortName) s += std::string(" -") + o.shortName;
  }
  return s;
}

// The value an option takes: a file ("FILE", "PATH"), one of a few words
// ("text|json"), or anything (nothing to offer).
std::string ValueCase(const std::string& prog, const OptionSpec& o) {
  const std::string arg = o.arg ? o.arg : "";
  const std::string pattern = "    " + prog + ":--" + o.name + ")\n";
  if (arg == "FILE" || arg == "PATH")
    return pattern + "      _kestro_quoted < <(compgen -f -- \"$word\")\n      return 0 ;;\n";
  bool words = arg.find('|') != std::string::npos;
  for (char c : arg) words = words && (std::islower(static_cast<unsigned char>(c)) || c == '|');
  if (words) {
    std::string list = arg;
    for (char& c : list) c = c == '|' ? ' ' : c;
    return pattern + "      mapfile -t COMPREPLY < <(compgen -W \"" + list +
           "\" -- \"$cur\")\n      return 0 ;;\n";
  }
  return pattern + "      return 0 ;;  # a value: " + arg + "\n";
}

void Replace(std::string* s, const std::string& what, const std::string& with) {
  for (size_t at = s->find(what); at != std::string::npos; at = s->find(what, at + with.size()))
    s->replace(at, what.size(), with);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: kestro-completion TEMPLATE\n", stderr);
    return 2;
  }
  std::ifstream in(argv[1]);
  if (!in) {
    std::fprintf(stderr, "kestro-completion: cannot read %s\n", argv[1]);
    return 1;
  }
  std::stringstream buf;
  buf << in.rdbuf();
  std::string script = buf.str();
  const std::vector<OptionSpec> kestro = kestro::cli::OptionTable(),
                                kestrod = kestro::daemon::DaemonOptionTable();
  std::string cases;
  for (const OptionSpec& o : kestro)
    if (o.kind == OptionKind::Value) cases += ValueCase("kestro", o);
  for (const OptionSpec& o : kestrod)
    if (o.kind == OptionKind::Value) cases += ValueCase("kestrod", o);
  if (!cases.empty()) cases.pop_back();
  Replace(&script, "@VALUE_CASES@", cases);
  Replace(&script, "@KESTRO_OPTIONS@", Words(kestro));
  Replace(&script, "@KESTROD_OPTIONS@", Words(kestrod));
  std::cout << script;
  return std::cout ? 0 : 1;
}
