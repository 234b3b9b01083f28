// Files named on the command line, with "-" for standard input or output, and
// errors that give the system's reason:
//
//   InputFile in(request.file);
//   if (!in.ok()) { err << "pcie-inventory: " << in.error() << "\n"; return 2; }
//   load(in.stream());
//
// A folder is refused when it is opened, with "Is a directory", rather than
// read as an empty or malformed file.
//
// Threads: plain objects; "-" shares the process's std::cin and std::cout.
#pragma once

#include <fstream>
#include <iosfwd>
#include <string>

namespace PcieInventory {

class InputFile {
public:
    explicit InputFile(std::string const& path);
    InputFile(InputFile const&) = delete;
    InputFile& operator=(InputFile const&) = delete;

    bool ok() const noexcept { return error_.empty(); }
    // "cannot read 'PATH': REASON" when !ok().
    std::string const& error() const noexcept { return error_; }
    std::istream& stream() noexcept { return *stream_; }
    // How messages name it: the path, or "standard input".
    std::string const& name() const noexcept { return name_; }
    bool isStdin() const noexcept { return stream_ != &file_; }

private:
    std::ifstream file_;
    std::istream* stream_;
    std::string name_;
    std::string error_;
};

class OutputFile {
public:
    // Truncates or makes path; "-" is standard output.
    explicit OutputFile(std::string const& path);
    OutputFile(OutputFile const&) = delete;
    OutputFile& operator=(OutputFile const&) = delete;

    bool ok() const noexcept { return error_.empty(); }
    // "cannot write 'PATH': REASON" when !ok().
    std::string const& error() const noexcept { return error_; }
    std::ostream& stream() noexcept { return *stream_; }
    std::string const& name() const noexcept { return name_; }
    // Flushes; false (with error() set to the system's reason) when what was
    // written did not all arrive.
    bool finish();

private:
    std::ofstream file_;
    std::ostream* stream_;
    std::string name_;
    std::string error_;
};

// The text of errno for a message: "No such file or directory".
std::string systemReason(int error);

// Makes std::cout write to descriptor 1 through a buffer of its own, which
// keeps the reason of the first write that failed (for stdoutFlushed) and
// never waits on a full pipe past stopRequested() (a SIGTERM while nobody
// reads: what was not written is dropped and the command ends). Call once, at
// the start of main.
void stdoutInstall(bool (*stopRequested)());

// Flushes standard output at the end of a command: false, with the reason on
// err, when what the command printed could not all be written (a full disk,
// a closed pipe), so that the command exits 1 rather than 0.
bool stdoutFlushed(std::ostream& err);

}  // namespace PcieInventory
