// Starting programs for the shell: machine-root programs by their host file,
// the host opener for web addresses; always an argument vector.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plat::shell {

// True for an address with a scheme of two or more letters ("C:\x" is a path).
bool HasScheme(std::string_view text);
// Only these addresses leave the machine root: http and https, no control
// characters or spaces.
bool WebAddress(std::string_view text);

// A program of the machine root ("C:\...\x.exe", a path relative to the folder
// given, or a bare name that the machine's App Paths key names): its Windows path.
std::optional<std::string> FindProgram(std::string_view name, std::string_view folder);
// The program that the machine's associations name for a document, as the
// Windows path of the program and the arguments (the document in place of
// "%1"). nullopt when the document's type has no "open" command.
struct Command {
  std::string program;
  std::vector<std::string> args;
};
std::optional<Command> Association(std::string_view document, std::string_view verb = "open");
// The same for an association's "open" command text: quoted or blank-separated
// pieces, the first the program.
std::optional<Command> CommandOf(std::string_view open_command, std::string_view document);
// Every program the associations name (Windows paths, no repeats).
std::vector<std::string> AssociatedPrograms();

// Starts a machine-root program (Windows path) with these arguments; folder,
// when given, is the Windows folder it starts in. 0 or an SE_ERR_ code.
int StartProgram(const std::string& program, const std::vector<std::string>& args, std::string_view folder);
// Hands a web address to the machine's host opener. 0 or an SE_ERR_ code.
int OpenWebAddress(const std::string& address);

}  // namespace plat::shell
