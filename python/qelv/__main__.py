from qelv.cli import console

console()
