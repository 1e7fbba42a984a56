// Replaced as the capture units land.
