// Entry points of the stand-in transfer utility.
#pragma once

#include <string>
#include <vector>

namespace cx::standin {

// The program: argv as the process got it. Returns the exit status.
int utilityMain(int argc, char** argv);
// "admin <verb> ..." (args without the program path, starting at the verb).
int adminMain(const std::vector<std::string>& args);
// Reads "--password-file=" / "--pvt-key=" values: a regular file's content, else the text.
std::string secretFromArgument(const std::string& value);

}  // namespace cx::standin
