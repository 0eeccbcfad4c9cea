from qelv.scan_example import main

main()
