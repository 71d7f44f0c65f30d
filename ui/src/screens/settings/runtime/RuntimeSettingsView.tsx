import { Fragment } from 'react';
import { BACKEND_LABELS, type Backend, type EnginePrograms, type GpuDevice } from '../../../api/runtime';
import { useSystemEngines } from '../../hub/systemEngines';
import { SettingsGroup, SettingsItemRow, SettingsRowDivider, SettingsView } from '../components/SettingsRows';
import { downloadPercent, eventFailed, eventLine, gpuDriverText, gpuNearlyFull, gpuUsedShare, gpuUsedText } from './runtimeFormat';
import { useRuntimeStatus } from './useRuntimeStatus';

export const RUNTIME_POLL_MS = 2000;
const MAX_EVENTS = 40;
const PROGRAM_NOT_FOUND = 'not found: put it on PATH or in the folder that TARN_RS_ENGINES names';
const GPU_NOTE =
  'No GPU reading yet. On an AMD or Intel card the memory is read through the Vulkan engine once it is installed; until then a clip fits itself to the memory available.';
const SYSTEM_GPU_NOTE =
  "No GPU reading yet. On an AMD or Intel card the memory is read through llama.cpp's llama-server once Tarn finds it on this computer; until then a clip fits itself to the memory available.";

// The computer's own programs the engines run as, one row each.
const PROGRAM_ROWS: ReadonlyArray<[string, keyof EnginePrograms]> = [
  ['Video and pictures · sd-cli', 'sd-cli'],
  ['Chat and captions · llama-server', 'llama-server'],
  ['Training · uv', 'uv'],
];

function ProgramRows({ programs }: { programs: EnginePrograms }) {
  return PROGRAM_ROWS.map(([title, program]) => {
    const path = programs[program];
    return (
      <Fragment key={program}>
        <SettingsRowDivider />
        <SettingsItemRow
          title={title}
          description={path ? <span className="tq-runtime__path">{path}</span> : <span className="text-warning">{PROGRAM_NOT_FOUND}</span>}
        />
      </Fragment>
    );
  });
}

function Value({ text }: { text: string }) {
  return <span className="tq-runtime__value">{text}</span>;
}

function DeviceBlock({ device, budgetBytes }: { device: GpuDevice; budgetBytes: number }) {
  const share = gpuUsedShare(device);
  return (
    <div className="tq-runtime-device">
      <div className="tq-runtime-device__line">
        <span className="tq-runtime-device__name">{typeof device.name === 'string' ? device.name : ''}</span>
        <span className="tq-runtime__value">{gpuUsedText(device)}</span>
      </div>
      <div className="tq-runtime-device__bar">
        <div
          className={gpuNearlyFull(share) ? 'tq-runtime-device__fill tq-runtime-device__fill--full' : 'tq-runtime-device__fill'}
          style={{ width: `${Math.min(1, share) * 100}%` }}
        />
      </div>
      <div className="caption tq-runtime-device__driver">{gpuDriverText(device, budgetBytes)}</div>
    </div>
  );
}

export function RuntimeSettingsView() {
  const { status } = useRuntimeStatus(RUNTIME_POLL_MS);
  const systemEngines = useSystemEngines();
  if (!status) {
    return (
      <SettingsView>
        <div className="tq-runtime__note">Reading runtime status…</div>
      </SettingsView>
    );
  }
  const downloads = Object.entries(status.downloads);
  const events = status.recentEvents.slice(0, MAX_EVENTS);
  return (
    <SettingsView>
      <SettingsGroup title="Engines">
        <SettingsItemRow title="Backend">
          <Value text={BACKEND_LABELS[status.backend as Backend] ?? status.backend} />
        </SettingsItemRow>
        {status.programs ? (
          <ProgramRows programs={status.programs} />
        ) : (
          <>
            <SettingsRowDivider />
            <SettingsItemRow title="Video · stable-diffusion.cpp">
              <Value text={status.videoEngineInstalled ? status.videoEngineVersion : 'installs with the first video model'} />
            </SettingsItemRow>
            <SettingsRowDivider />
            <SettingsItemRow title="Captions · llama.cpp">
              <Value text={status.captionEngineInstalled ? status.captionEngineVersion : "installs with the Train page's setup"} />
            </SettingsItemRow>
          </>
        )}
      </SettingsGroup>
      <SettingsGroup title="GPU memory">
        {status.devices.length === 0 ? (
          <div className="tq-runtime__note">{systemEngines ? SYSTEM_GPU_NOTE : GPU_NOTE}</div>
        ) : (
          status.devices.map((d, i) => (
            <Fragment key={i}>
              {i > 0 && <SettingsRowDivider />}
              <DeviceBlock device={d} budgetBytes={status.budgetBytes} />
            </Fragment>
          ))
        )}
      </SettingsGroup>
      <SettingsGroup title="On the card">
        <div className="tq-runtime__note">
          {status.videoBusy ? 'Rendering a clip now.' : "Nothing. The card is Studio's only while a clip renders or a look trains."}
        </div>
      </SettingsGroup>
      {downloads.length > 0 && (
        <SettingsGroup title="Downloads">
          {downloads.map(([id, progress], i) => (
            <Fragment key={id}>
              {i > 0 && <SettingsRowDivider />}
              <SettingsItemRow title={id}>
                <Value text={downloadPercent(progress)} />
              </SettingsItemRow>
            </Fragment>
          ))}
        </SettingsGroup>
      )}
      <SettingsGroup title="Recent events">
        {events.length === 0 ? (
          <div className="tq-runtime__note">Nothing yet.</div>
        ) : (
          <div className="tq-runtime-events">
            {events.map((e, i) => (
              <div key={i} className={eventFailed(e) ? 'tq-runtime-event tq-runtime-event--failed' : 'tq-runtime-event'}>
                {eventLine(e)}
              </div>
            ))}
          </div>
        )}
      </SettingsGroup>
    </SettingsView>
  );
}
