// Wiring the sound player, the node and the window together, and taking them
// down again. Both run on the main thread.
#pragma once

// Shows the window and starts a sound player on `node` in the decoded format.
void start_playback();

// Drops the node, deletes the player, stops the loader and closes the file,
// in that order.
void stop_playback();
