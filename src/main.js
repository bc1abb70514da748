"use strict";
// The page script: shows the program's state and the launches it receives.
const shell = window.morvekShell;

function showLaunch(launch) {
  if (!launch || !Array.isArray(launch.paths)) return;
  const item = document.createElement("li");
  item.textContent = launch.action + ": " + launch.paths.join(", ");
  document.getElementById("launches").appendChild(item);
}

async function start() {
  const about = await shell.invoke("about_info");
  document.getElementById("status").textContent = T("listo", { v: about.version });
  await shell.listen("cli", (event) => showLaunch(event.payload));
  try {
    for (const launch of await shell.invoke("startup_args")) showLaunch(launch);
  } catch (error) {
    // No launches to show.
  }
}

start();
