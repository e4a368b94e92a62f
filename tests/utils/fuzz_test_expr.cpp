// libFuzzer target: operand lists for the test and [ evaluator, one
// operand per NUL-separated piece of the input. Whatever the words, the
// evaluator answers true, false or an error with a message, and reads
// nothing past the end of the list (the sanitizers watch the vector).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "utils/internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size);
    std::vector<std::string> words;
    size_t start = 0;
    while (start <= text.size() && words.size() < 64) {
        size_t end = text.find('\0', start);
        if (end == std::string::npos)
            end = text.size();
        words.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    // Exactly sized, so a read past the terminating NULL is caught.
    char **argv = static_cast<char **>(malloc((words.size() + 1) * sizeof(char *)));
    for (size_t i = 0; i < words.size(); i++)
        argv[i] = words[i].data();
    argv[words.size()] = nullptr;
    test_failure f = {nullptr, nullptr};
    int r = test_evaluate(argv, &f);
    if (r < 0 || r > 2)
        __builtin_trap();
    if (r == 2 && (f.message == nullptr || f.message[0] == '\0'))
        __builtin_trap();
    free(argv);
    return 0;
}
