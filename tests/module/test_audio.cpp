// Audio path tests: see the audio work.
