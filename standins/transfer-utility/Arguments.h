// Command line of the stand-in: expansion of argument files and the option table.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace cx::standin {

struct Remote {
    std::string user;
    std::string host;
    std::string module;  // "home" or "tarvex"
    std::string path;    // "/" or "/a/b", slashes collapsed, no trailing "/"
};
std::optional<Remote> parseRemote(const std::string& text);

struct Invocation {
    std::vector<std::string> commandLine;   // argv after the program path, as given
    std::vector<std::string> argFileLines;  // lines of every --utf8-cmd file, as read
    std::map<std::string, std::string> options;  // "--name" -> value ("" for flags); last wins
    std::vector<std::string> positionals;
    std::string usageError;  // non-empty: the run must end with a usage error

    bool has(const std::string& name) const { return options.count(name) != 0; }
    std::string value(const std::string& name, const std::string& fallback = {}) const;
};

// ownPaths: texts that name this program (argv[0], the resolved executable); a
// positional equal to one of them is dropped (callers repeat the path in files).
Invocation expandArguments(const std::vector<std::string>& args, const std::vector<std::string>& ownPaths);

// Is this a known option; valued options are listed with their "=".
bool isKnownFlag(const std::string& name);
bool isKnownValued(const std::string& name);

}  // namespace cx::standin
