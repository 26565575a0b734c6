// Wiring the sound player, the node and the window together, and taking them
// down again. Both run on the main thread.
#pragma once

// Shows the window and starts a sound player on `node` in the decoded format,
// at `volume` as mixers show it (below 0: none asked for), telling the
// output the file's `path` as given and its tags. A player that cannot
// play, or whose output fails later, asks the application to quit;
// Failure() then says why.
void start_playback(char const* path, double volume);

// Takes down whatever the run set up, in this order: drops the node, deletes
// the player, stops the loader and closes the file. Each part may be
// missing: a run that stopped before playing comes here too.
void stop_playback();
