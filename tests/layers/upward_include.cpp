// Compiled as part of the bottom layer: the report writer's header lies
// above it and must not be found.
#include "elf/image.h"
#include "report/report_stream.h"
