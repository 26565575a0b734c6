#include "sound_player.h"
// Placeholder.
