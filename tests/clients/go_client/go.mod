module korvanix.test/goclient

go 1.19
