// A program without deployment values of its own keeps WinHTTP's default
// proxy, as specified. This object is all that defines follow_user_proxy
// in the library, so a program's own definition (lumora_proxy_policy in
// http/CMakeLists.txt) keeps it out of the link.
#include "http/user_proxy.hpp"

namespace hopline {

const bool follow_user_proxy = false;

}  // namespace hopline
