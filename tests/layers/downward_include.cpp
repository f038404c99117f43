// Compiled as part of the report layer: the image layer below it is found.
#include "elf/image.h"
#include "report/report_stream.h"
