// The Windows Installer (msiexec.exe) could not be started for a package
// that was downloaded and verified: "ShellExecute failed: <system text>".
// A win_runtime_error with the same text and code as before; the type tells
// it from the failures of the folders and files the package went through,
// which carry the same kind of code.
#pragma once

#include "win/error.hpp"

namespace fenrix {

class installer_start_error : public wembra::win_runtime_error {
public:
    using wembra::win_runtime_error::win_runtime_error;
};

}  // namespace fenrix
