// Video path tests: see the video work.
