// Validates a glTF or GLB file with the Khronos glTF validator, for the
// suite: prints the validator's counts and each of its messages, one a
// line, and ends with status 0 when it found no error, 1 when it found one,
// 2 when it could not be run on the file.
"use strict";
const fs = require("fs");
const path = require("path");
const validator = require("gltf-validator");

const file = process.argv[2];
if (!file) {
  console.error("usage: node validate.js MESH.gltf|MESH.glb");
  process.exit(2);
}
let bytes;
try {
  bytes = new Uint8Array(fs.readFileSync(file));
} catch (error) {
  console.error(`cannot read file ${file}: ${error.message}`);
  process.exit(2);
}
// A self-contained file names no other: any it named would not be found.
validator
  .validateBytes(bytes, {
    uri: path.basename(file),
    maxIssues: 0,
    externalResourceFunction: (uri) => Promise.reject(new Error(`names another file, ${uri}`)),
  })
  .then((report) => {
    const issues = report.issues;
    console.log(`errors ${issues.numErrors} warnings ${issues.numWarnings} infos ${issues.numInfos} hints ${issues.numHints}`);
    for (const message of issues.messages)
      console.log(`${["error", "warning", "info", "hint"][message.severity]} ${message.code} ${message.pointer || ""} ${message.message}`);
    process.exit(issues.numErrors === 0 ? 0 : 1);
  })
  .catch((error) => {
    console.error(`cannot validate file ${file}: ${error}`);
    process.exit(2);
  });
