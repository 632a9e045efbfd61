// Test guest (grows with the tests).
