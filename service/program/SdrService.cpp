// Program entry of the time service.
#include "service/ProgramEntry.h"

int main(int argc, char** argv) { return sdr::service::RunProgram(argc, argv); }
