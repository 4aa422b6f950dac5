"""Parses a Prometheus text exposition with the Prometheus client library's own parser
and prints its families as JSON: {family: {"type": ..., "samples": [[name, labels, value]]}}.
A text the parser rejects ends with status 1 and the parser's message.
Usage: parse_metrics.py FILE"""
import json
import sys

from prometheus_client.parser import text_string_to_metric_families

with open(sys.argv[1], encoding="utf-8") as f:
    text = f.read()
try:
    families = {}
    for family in text_string_to_metric_families(text):
        families[family.name] = {
            "type": family.type,
            "help": family.documentation,
            "samples": [[s.name, s.labels, s.value] for s in family.samples],
        }
except Exception as e:  # the parser raises ValueError and friends on a malformed text
    print(f"unparsable: {e}", file=sys.stderr)
    sys.exit(1)
json.dump(families, sys.stdout)
