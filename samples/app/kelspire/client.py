from kelspire._report import report

report("client")
