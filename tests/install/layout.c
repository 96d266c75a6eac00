/* Compiles only when the public records have their fixed layout. */
#include "kestrova/companion/audiodec.h"
#include "kestrova/companion/brantel.h"
#include "kestrova/companion/h264dec.h"
#include "kestrova/kestrova.h"

int main(void) { return 0; }
