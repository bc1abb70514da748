// The notices that the licences of the libraries compiled into the self-extractor ask to
// travel with it (resources/TERCEROS-kordel.txt, built in), which "--avisos" prints.
#pragma once

#include <string_view>

namespace kordel {

// The whole text, UTF-8, as the file holds it. Lives as long as the program.
std::string_view notices_text();

}  // namespace kordel
