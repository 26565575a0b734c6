// What the parts of sonvey share: the globals of a run.
#pragma once

#include "platform/media/media_defs.h"

class MediaFile;
class MediaRoster;
class MediaTrack;
class SoundPlayer;

// Main thread only.
extern MediaRoster* r;         // the process's roster; never deleted, the platform destroys it at exit
extern RawAudioFormat format;  // the node filter, then the player's format
extern MediaNodeRef node;      // the chosen node; an id of 0 or less: none
extern MediaFile* mediaFile;   // the open sound file; owns mediaTrack
extern SoundPlayer* s;         // the sound player while playing

// Written by the main thread before the loader starts; read only afterwards,
// by the loader and the player's thread.
extern MediaTrack* mediaTrack;  // the chosen track
extern MediaFormat mediaFormat; // its decoded format
