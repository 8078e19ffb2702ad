// Every status code of the library's control functions as a sentence.
#pragma once

#include <cstdint>
#include <string>

namespace brx::host {

enum class Operation { Init, Start, Stop };

std::string StatusSentence(Operation op, int32_t status);

}  // namespace brx::host
