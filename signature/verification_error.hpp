// A file refused by a check of its signature: a signature that does not
// verify or cannot be read as one, a key that is not trusted, or (the update
// client's own rules) a signature that is not current or a file that is not
// the one listed. A std::runtime_error with the check's own text, so the
// callers that catch runtime_error or show what() see no difference; the type
// tells a refusal from a failure to fetch or store the file. Portable.
#pragma once

#include <stdexcept>

namespace fenrix {

class verification_error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace fenrix
