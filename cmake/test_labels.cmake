# Labels for the tests that gtest_discover_tests found, given by name, so that a loaded machine can
# run apart the tests that depend on it being idle (a plain `ctest` still runs every test):
#   ctest -LE 'timing|peer' -j 8   the rest, at full width
#   ctest -L timing                then these, with the machine to themselves
#   ctest -L peer -j 2             and the ones with real peers
# Labels:
#   timing  the verdict rests on real time: the test measures how long a step took, or gives a real
#           process, server or thread a short limit or window that a slow machine can miss.
#   peer    a real outside program makes, serves or checks the data: ffmpeg or ffprobe (the sd and
#           Zell stand-ins make their frames with ffmpeg too), openssl, nginx, curl, Python's zipfile,
#           tomllib or numpy, Pillow, Xvfb with WebKitGTK.
# An entry is a whole suite ("Render") or one test ("Suite.Name"). ctest reads this file after the
# discovered tests (TEST_INCLUDE_FILES), and warns of an entry that names no test, so that a renamed
# test cannot lose its label unseen.

set(tarn_timing_tests
  App.ShutdownCancelsFirstAndNeverWaitsWhenIdle
  ChatServerStart.FailuresOfTheStart
  DownloaderTest.CancelBeforeTheHeadAndHeadTimeout
  DownloaderTest.StalledBodyFailsAndResumes
  GpuInventory.ConcurrentStaleCallersReadOnce
  GpuInventory.EngineListingIsReadInTheBackgroundAndServedCached
  GpuInventory.FirstCallerWaitsAtMostTheFirstWait
  GpuInventory.ItsOwnProbeKeepsTheGivenLimits
  GpuInventory.TwoSnapshotsWithinTwoSecondsCostOneNvidiaSmiRun
  GpuProbes.HangingListingYieldsNothing
  GpuProbes.HangingNvidiaSmiIsKilledAndReapedAfterItsLimit
  HttpClient.ACancelWakesAnIdleTransferAtOnce
  ImageRunTest.CancelDeletesThePngAndATimeOutKeepsIt
  Installs.CancelInTheThirdFileKeepsItsPartForTheNextInstall
  Instance.SecondCopyGivesUpWhenTheFirstNeverOpensItsWindow
  Instance.StartOnceInOneProcessFirstThenNoWindowThenWindowFoundAndHandOver
  Instance.TwoCopiesSecondFindsTheFirstsWindowWithinOnePoll
  Instance.WaitForExitReturnsWhenTheProcessEndsOrTheLimitPasses
  Process.DroppedKillOnDropChildLeavesNoProcess
  Process.TreeKillEndsEveryDescendantDeepestFirstThenTheChild
  Process.WaitHonoursLimitAndTokenAndKillIsANoOpOnceReaped
  ProcessJob.KillingTarnWithSigkillEndsEveryChildAndGrandchild
  Runtime.JoinForTimesOutAndTaskGoesOn
  SdRenderTest.TheReaderMayOutliveTheRender
  SdRenderTest.TimeLimitGivesTheTimeOutText
  ShellHost.AStalledClientNeverHoldsUpTheEmitter
  Sleep.ReturnsEarlyOnCancel
  StartUp.AnUnloadedPageHandsOverAfterThirtySeconds
  StartUp.AnUnloadedPageHandsOverOnceThenEnds
  UiEventBus.GatheringPauseNeitherDelaysALoneMessageNorOutlivesItsToken
  UiEventBus.PublisherNeverWaitsWhileAReceiverSleeps
)

set(tarn_peer_tests
  AddOnMerge
  AviReader.ReadsClipsFfmpegWrites
  AviWriter.FfprobeAndFfmpegReadOurClip
  ChatThroughTarn
  ClipsThroughTarn.AnSdWithoutSageAttentionMakesTheClipOnItsRerun
  ClipsThroughTarn.RenderedReconstructedOpenedAndDeleted
  DatasetToml
  DownloadCommands.WithoutSdCliNothingDownloadsAndEachPageSaysWhatToInstall
  DownloadRestart
  DownloaderTest.CompletePartAnswered416IsCheckedAndMoved
  DownloaderTest.CutConnectionsKeepAPrefixAndResume
  DownloaderTest.DownloadsOverTlsOnlyFromATrustedServer
  DownloaderTest.EmptyPartSendsNoRangeAndAWrongSizeDoesNotMatter
  DownloaderTest.ExistingFinalFile
  DownloaderTest.FileChangedOnTheServer
  DownloaderTest.FullDiskStopsWithASentenceAndKeepsThePart
  DownloaderTest.InterruptedDownloadResumesWith206OnTheBlockingPool
  DownloaderTest.RedirectIsFollowedAndRefusedConnectionIsNamed
  DownloaderTest.StalledBodyFailsAndResumes
  DownloaderTest.WrongDigestLeavesNeitherFileNorPart
  ImageRunTest.MakesAPngAndLogsBothStreamsAfterTheHeader
  ImageRunTest.NoChildOfSdOutlivesTheRender
  InstallTest
  InstallWithoutDigest
  Installs
  LookRunTest
  LookRunsThroughTarn
  LookThumbs.RealPhotosAgainstPil
  PicturesInTheApp
  PicturesThroughTarn.APictureIsMadeOpenedAndAConversationKept
  Reconstruct.MatchesThePlainRenderingFrameForFrame
  Reconstruct.OurOutputPassesFfprobeAndFfmpeg
  ReleaseFeed.ChecksAgainstServers
  ReleaseFeed.ChecksOfAFeedOnDisk
  ReleaseSignature
  Render
  SdRenderTest.FloodingOutputIsReadThroughAndRedrawsStayOutOfTheLog
  SdRenderTest.NoChildOfSdOutlivesTheRender
  SdRenderTest.TheReaderMayOutliveTheRender
  SdRenderTest.TwoPassesReportOneCountAndTheLogKeepsEachBarOnce
  SdRenderTest.WithoutHighNoiseTheBarsOwnTotalsAndRunsAppendToOneLog
  SetupTest
  StartUp.ARelaunchedWindowShowsItsFailureInABoxAndEndsWhenItIsClosed
  TrainCommands.LookThumbsOfRealFiles
  TrainCommands.TheSetupInstallsThroughItsCommands
  Unzip
  UpdateRoad.CheckDownloadExitAndInstall
  UpdateRoad.TheTestKeyIsKnownToTheTestBuildOnly
  Updates.AnEndlessInstallerIsCutOff
  Updates.Cancels
  Updates.DevChannelTakesTheBuildWhenNothingIsBusy
  Updates.DevTakeFindsSomethingBusyOnceDownloaded
  Updates.InstallOutcomes
  Updates.OfferAndSnoozeAcrossChecks
  Updates.SetChannel
  Updates.StatusJson
  Updates.TheLaunchAndItsFailure
  Updates.WithoutARuntime
  ZellRunTest.AHelperHoldingTheOutputIsEndedWithTheBridge
  ZellRunTest.OutputThatFloodsOrIsNotTextIsDrained
  ZellRunTest.RendersThroughTheBridgeWithItsRequestFileAndProgress
)

set(tarn_labelled_tests ${tarn-tests_TESTS} ${tarn-tsan-tests_TESTS})
set(tarn_used_entries)
foreach(tarn_test IN LISTS tarn_labelled_tests)
  string(REGEX REPLACE "\\..*" "" tarn_suite "${tarn_test}")
  set(tarn_labels)
  foreach(tarn_label timing peer)
    foreach(tarn_entry "${tarn_test}" "${tarn_suite}")
      list(FIND tarn_${tarn_label}_tests "${tarn_entry}" tarn_at)
      if(tarn_at GREATER -1)
        list(APPEND tarn_labels ${tarn_label})
        list(APPEND tarn_used_entries "${tarn_entry}")
        break()
      endif()
    endforeach()
  endforeach()
  if(tarn_labels)
    set_tests_properties("${tarn_test}" PROPERTIES LABELS "${tarn_labels}")
  endif()
endforeach()
if(tarn-tests_TESTS)
  foreach(tarn_entry IN LISTS tarn_timing_tests tarn_peer_tests)
    list(FIND tarn_used_entries "${tarn_entry}" tarn_at)
    if(tarn_at EQUAL -1)
      message(WARNING "cmake/test_labels.cmake: ${tarn_entry} names no test")
    endif()
  endforeach()
endif()
