#pragma once

#include <string_view>

namespace mirval::ui {

// The home artwork as delivered with the program: a dusk over mountains and a keep, 1672 x 941.
inline constexpr std::string_view kHomeArtworkSvg = R"svg(<svg xmlns="http://www.w3.org/2000/svg" width="1672" height="941" viewBox="0 0 1672 941">
<defs>
<linearGradient id="sky" x1="0" y1="0" x2="0" y2="1">
<stop offset="0" stop-color="#120d1f"/><stop offset="0.55" stop-color="#3a1630"/><stop offset="1" stop-color="#7a2233"/>
</linearGradient>
<radialGradient id="glow" cx="0.72" cy="0.42" r="0.45">
<stop offset="0" stop-color="#ff7a59" stop-opacity="0.85"/><stop offset="0.35" stop-color="#e11d48" stop-opacity="0.35"/><stop offset="1" stop-color="#e11d48" stop-opacity="0"/>
</radialGradient>
<linearGradient id="far" x1="0" y1="0" x2="0" y2="1"><stop offset="0" stop-color="#4a1d35"/><stop offset="1" stop-color="#22111f"/></linearGradient>
<linearGradient id="near" x1="0" y1="0" x2="0" y2="1"><stop offset="0" stop-color="#1c1220"/><stop offset="1" stop-color="#09070c"/></linearGradient>
</defs>
<rect width="1672" height="941" fill="url(#sky)"/>
<rect width="1672" height="941" fill="url(#glow)"/>
<circle cx="1200" cy="380" r="70" fill="#ffd7b0" fill-opacity="0.9"/>
<g fill="#ffffff" fill-opacity="0.6">
<circle cx="180" cy="90" r="2"/><circle cx="420" cy="160" r="1.5"/><circle cx="690" cy="70" r="2"/><circle cx="900" cy="140" r="1.2"/>
<circle cx="1480" cy="110" r="2"/><circle cx="1580" cy="220" r="1.4"/><circle cx="300" cy="240" r="1.2"/><circle cx="1020" cy="60" r="1.6"/>
</g>
<path d="M0 620 L180 470 L320 560 L520 390 L700 540 L880 420 L1060 560 L1260 430 L1440 540 L1672 440 L1672 941 L0 941 Z" fill="url(#far)"/>
<path d="M1120 700 L1120 430 L1150 430 L1150 400 L1175 400 L1175 430 L1210 430 L1210 360 L1240 330 L1270 360 L1270 430 L1305 430 L1305 400 L1330 400 L1330 430 L1360 430 L1360 700 Z" fill="#160d18"/>
<path d="M0 760 L240 640 L430 720 L640 600 L860 730 L1090 620 L1300 720 L1500 650 L1672 700 L1672 941 L0 941 Z" fill="url(#near)"/>
</svg>)svg";

}  // namespace mirval::ui
