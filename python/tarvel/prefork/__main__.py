import sys

from tarvel.prefork import serve

if len(sys.argv) != 2:
    sys.exit("usage: python -m tarvel.prefork <app path>")
serve(sys.argv[1])
