// The words zlib uses for the ISA-L inflate failures, so that the readers of
// both fail with the same texts (Linux builds only, where ISA-L inflates).
#pragma once

namespace archive {

const char* IsalFailureText(int rc);

}  // namespace archive
