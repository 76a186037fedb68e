#include "driver.h"
#include "platform/program.h"

#include <string>
#include <vector>

int main(int argc, char** argv)
{
    std::vector<std::string> arguments = kelbrin::program_arguments(argc, argv);
    std::vector<char*> pointers;
    for (std::string& argument : arguments)
        pointers.push_back(argument.data());
    pointers.push_back(nullptr);
    return kelbrin::run(static_cast<int>(arguments.size()), pointers.data());
}
